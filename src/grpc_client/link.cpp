#include "grpc_client/link.h"

namespace zolt::grpc_client {

Result<ZoltServiceClient> get_client() {
  if (auto client = GRPC_CLIENT.get()) return *std::move(client);
  return fail("gRPC client not initialized");
}

std::optional<std::string> get_project_name() { return PROJECT_NAME.get(); }

}  // namespace zolt::grpc_client
