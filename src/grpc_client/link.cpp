#include "grpc_client/link.h"

#include "grpc_client/notifications.h"

namespace zolt::grpc_client {
namespace {

constinit Global<uint64_t> HOST_LINK;
constinit thread_local const OwnLink* OWN_LINK = nullptr;

}  // namespace

uint64_t host_link() { return HOST_LINK.get(); }

void end_host_link() {
  HOST_LINK.with([](uint64_t& link) { ++link; });
}

OwnLink::OwnLink(ZoltServiceClient client, std::string project)
    : client_(std::move(client)), project_(std::move(project)), outer_(OWN_LINK) {
  OWN_LINK = this;
}

OwnLink::~OwnLink() { OWN_LINK = outer_; }

Result<ZoltServiceClient> get_client() {
  if (OWN_LINK != nullptr) return OWN_LINK->client_;
  if (auto client = GRPC_CLIENT.get()) return *std::move(client);
  return fail("gRPC client not initialized");
}

void set_shared_client(std::optional<ZoltServiceClient> client) {
  GRPC_CLIENT.set(std::move(client));
  cancel_reports_in_flight();
}

std::optional<std::string> get_project_name() {
  if (OWN_LINK != nullptr) return OWN_LINK->project_;
  return PROJECT_NAME.get();
}

}  // namespace zolt::grpc_client
