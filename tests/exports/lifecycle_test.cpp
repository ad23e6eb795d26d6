#include <chrono>

#include <gmock/gmock.h>

#include "standin/acceptor.h"
#include "standin/server.h"
#include "support/host_log.h"
#include "support/host_status.h"

namespace zolt {
namespace {

using test::LOG_LINES;
using test::STATUSES;
using testing::Contains;
using testing::HasSubstr;

TEST(Lifecycle, TheHostMayResetTheLinkWhileItHearsExecuted) {
  standin::Server server;
  SetRequestCallback([](const char*, const char* value) {
    if (std::string_view(value) != "Executed") return;
    DisconnectGrpcClient();
    STATUSES->add(std::to_string(SetHost("127.0.0.1:50000")));
  });
  ASSERT_EQ(InitZolt("press"), 0);
  ASSERT_EQ(Execute("press", ""), 1);
  EXPECT_TRUE(STATUSES->wait_for("1"));
  EXPECT_TRUE(server.grpc.wait_for_open(standin::Method::SubscribeStatus, 0));
}

TEST(Lifecycle, TheHostMayDisconnectFromTheLogLineOfABlockingCall) {
  standin::Server server;
  SetSysMessageCallback([](const char*, const char* message) {
    if (contains(message, "gRPC client connected")) DisconnectGrpcClient();
  });
  ASSERT_EQ(InitZolt("press"), 0);
  char* report = nullptr;
  GetGlobalStateReport(&report);
  EXPECT_THAT(report, testing::HasSubstr(R"("grpc_client_connected":false)"));
}

// A server that takes the connection and never answers holds each attempt for gRPC's own connect
// time-out; the attempts share one budget, so InitZolt still returns in about 30 s.
TEST(Lifecycle, InitZoltReturnsWithinItsBudgetFromAServerThatNeverAnswers) {
  const standin::Acceptor silent(standin::listen_on_loopback(50000),
                                 [](standin::Connection& connection) {
                                   while (!connection.read().empty()) {
                                   }
                                 });
  test::capture_log();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(InitZolt("press"), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
  EXPECT_THAT(LOG_LINES->items(), Contains(HasSubstr("failed to connect to gRPC server after 30s: "
                                                     "http://127.0.0.1:50000")));
}

}  // namespace
}  // namespace zolt
