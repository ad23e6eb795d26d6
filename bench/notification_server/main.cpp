/*
 * Measures a round trip of `NotifyMemoryChange` through the library's server against one through a
 * bare gRPC server in the same process. Both are reached over loopback with the same message and
 * the same kind of stub, so the ratio shows what the library's handling adds. `main` starts both
 * servers, retries until the library's one answers, times the two in turns and then leaves without
 * an orderly shutdown.
 */
#include <cstdlib>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>

#include "notification.grpc.pb.h"
#include "support/goals.h"
#include "zoltiolib.h"

namespace zolt::bench {
namespace {

constexpr uint16_t OUR_PORT = 50001;

// The floor: gRPC's own server with a handler that does nothing.
class EmptyService final : public ZoltiolibNotificationService::Service {
  grpc::Status NotifyMemoryChange(grpc::ServerContext*, const MemoryChangeNotification*,
                                  MemoryChangeResponse* response) override {
    response->set_success(true);
    response->set_message("OK");
    return grpc::Status::OK;
  }
};

std::unique_ptr<ZoltiolibNotificationService::Stub> stub_of(int port) {
  return ZoltiolibNotificationService::NewStub(
      grpc::CreateChannel(fmt::format("127.0.0.1:{}", port), grpc::InsecureChannelCredentials()));
}

void notify(ZoltiolibNotificationService::Stub& stub, const MemoryChangeNotification& change) {
  grpc::ClientContext context;
  MemoryChangeResponse response;
  if (!stub.NotifyMemoryChange(&context, change, &response).ok()) std::abort();
}

}  // namespace
}  // namespace zolt::bench

int main() {
  using namespace zolt;
  NewLogger("bench", 0, 0, 0);
  SetRequestSetCallback(
      [](const char*, const char*, const char*, const char*, const char*, const char*) {});

  bench::EmptyService service;
  int floor_port = 0;
  // Port 0 lets the system pick a free one, which `floor_port` holds once `BuildAndStart` has
  // returned.
  const auto floor_server =
      grpc::ServerBuilder()
          .AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &floor_port)
          .RegisterService(&service)
          .BuildAndStart();
  StartNotificationServer(bench::OUR_PORT);

  MemoryChangeNotification change;
  change.set_pkg_name("Recipe.Run");
  change.set_key("Line1.Speed");
  change.set_value("42");
  change.set_property("lot=7");
  const auto floor_stub = bench::stub_of(floor_port);
  const auto our_stub = bench::stub_of(bench::OUR_PORT);
  // Until the library's server has bound its port.
  for (int tries = 0;; ++tries) {
    // gRPC allows a context one call only, so each try makes its own.
    grpc::ClientContext context;
    MemoryChangeResponse response;
    if (our_stub->NotifyMemoryChange(&context, change, &response).ok()) break;
    // With 5 ms between tries, this gives up after some 5 s.
    if (tries == 1000) return EXIT_FAILURE;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  bench::report("NotifyMemoryChange round trip / empty gRPC handler",
                bench::compare(
                    500, [&] { bench::notify(*floor_stub, change); },
                    [&] { bench::notify(*our_stub, change); }, 9),
                1.5);
  // `quick_exit` runs no destructors and need not flush stdio, so the rows are written out first.
  std::fflush(stdout);
  std::quick_exit(EXIT_SUCCESS);
}
