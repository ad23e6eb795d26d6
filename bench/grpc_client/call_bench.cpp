#include <cstdlib>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "grpc_client/connection.h"
#include "standin/grpc_server.h"
#include "support/goals.h"
#include "zolt.grpc.pb.h"

int main() {
  using namespace zolt;
  const standin::GrpcServer server(0);
  if (!grpc_client::init_grpc_client(server.address(), "bench")) return EXIT_FAILURE;
  const auto stub = ZoltService::NewStub(grpc::CreateChannel(
      fmt::format("127.0.0.1:{}", server.port()), grpc::InsecureChannelCredentials()));

  const auto bare_call = [&] {
    grpc::ClientContext context;
    HealthResponse response;
    if (!stub->Health(&context, {}, &response).ok()) std::abort();
  };
  const auto blocking_call = [] {
    if (!grpc_client::health_check_sync()) std::abort();
  };
  bench::report("blocking call / bare gRPC stub call",
                bench::compare(100, bare_call, blocking_call, 40), 1.2);
}
