#include "grpc_client/link.h"

#include "grpc_client/notifications.h"

namespace zolt::grpc_client {
namespace {

constinit Global<uint64_t> HOST_LINK;

}  // namespace

uint64_t host_link() { return HOST_LINK.get(); }

void end_host_link() {
  HOST_LINK.with([](uint64_t& link) { ++link; });
}

Result<ZoltServiceClient> get_client() {
  if (auto client = GRPC_CLIENT.get()) return *std::move(client);
  return fail("gRPC client not initialized");
}

void set_shared_client(std::optional<ZoltServiceClient> client) {
  GRPC_CLIENT.set(std::move(client));
  cancel_reports_in_flight();
}

std::optional<std::string> get_project_name() { return PROJECT_NAME.get(); }

}  // namespace zolt::grpc_client
