#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include <gmock/gmock.h>

#include "standin/acceptor.h"
#include "standin/server.h"
#include "support/host_log.h"
#include "support/host_status.h"
#include "support/waiting.h"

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

// The lines of `InitZolt`'s connection attempts that tell how long it has been waiting.
std::vector<std::string> attempt_lines() {
  std::vector<std::string> lines;
  for (const auto& line : LOG_LINES->items()) {
    if (contains(line, "Waiting for gRPC server") || contains(line, "gRPC client connected") ||
        contains(line, "failed to connect to gRPC server")) {
      lines.push_back(line);
    }
  }
  return lines;
}

// Attempts a second apart against a port where nothing listens are told by their numbers: 30 of
// them, 29 pauses.
TEST(Lifecycle, InitZoltTellsItsAttemptsByTheirNumbers) {
  test::capture_log();
  EXPECT_EQ(InitZolt("press"), 0);
  EXPECT_THAT(
      attempt_lines(),
      testing::ElementsAre(
          "INFO Waiting for gRPC server... (1s) http://127.0.0.1:50000",
          "INFO Waiting for gRPC server... (5s) http://127.0.0.1:50000",
          "INFO Waiting for gRPC server... (10s) http://127.0.0.1:50000",
          "INFO Waiting for gRPC server... (15s) http://127.0.0.1:50000",
          "INFO Waiting for gRPC server... (20s) http://127.0.0.1:50000",
          "INFO Waiting for gRPC server... (25s) http://127.0.0.1:50000",
          "WARNING Failed to initialize gRPC client: failed to connect to gRPC server after "
          "30s: http://127.0.0.1:50000"));
}

// The port turns the first six connections away at once; the server listens from the seventh.
TEST(Lifecycle, InitZoltTellsTheAttemptThatConnected) {
  test::capture_log();
  auto turned_away = std::make_shared<test::Latch>(6);
  std::optional<standin::Acceptor> closing;
  closing.emplace(standin::listen_on_loopback(50000),
                  [turned_away](standin::Connection&) { turned_away->count_down(); });
  std::thread starting([&] { EXPECT_EQ(InitZolt("press"), 0); });
  turned_away->wait();
  closing.reset();
  const standin::GrpcServer server;
  starting.join();
  EXPECT_THAT(attempt_lines(),
              testing::ElementsAre("INFO Waiting for gRPC server... (1s) http://127.0.0.1:50000",
                                   "INFO Waiting for gRPC server... (5s) http://127.0.0.1:50000",
                                   "INFO gRPC client connected after 7s: http://127.0.0.1:50000"));
}

// After an `InitZolt` that a server which accepts and never answers has held for its budget,
// `Execute`'s probes share one budget too.
TEST(Lifecycle, ExecuteReturnsWithinItsBudgetFromAServerThatNeverAnswers) {
  // Both budgets come to a minute, and the Windows build's tests run under a limit of their own.
  if (const char* limit = std::getenv("ZOLT_WINE_TIME_LIMIT"); limit && std::atoi(limit) < 75) {
    GTEST_SKIP() << "takes about 60 s, and a test program may run for " << limit << " s";
  }
  const standin::Acceptor silent(standin::listen_on_loopback(50000),
                                 [](standin::Connection& connection) {
                                   while (!connection.read().empty()) {
                                   }
                                 });
  test::capture_log();
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(InitZolt("press"), 0);
  ASSERT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(Execute("press", ""), -52);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(45));
  EXPECT_THAT(LOG_LINES->items(),
              Contains("ERROR gRPC server did not become healthy within 30 seconds"));
}

}  // namespace
}  // namespace zolt
