#include "grpc_client/link.h"

#include "grpc_client/notifications.h"

namespace zolt::grpc_client {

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
