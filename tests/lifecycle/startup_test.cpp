#include "lifecycle/startup.h"

#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>

#include <gmock/gmock.h>

#include "grpc_client/connection.h"
#include "grpc_client/link.h"
#include "lifecycle/diagnostics.h"
#include "lifecycle/host.h"
#include "standin/acceptor.h"
#include "standin/grpc_server.h"
#include "standin/os.h"
#include "support/host_log.h"
#include "support/host_status.h"

namespace zolt::lifecycle {
namespace {

using namespace std::chrono_literals;
using grpc_client::SERVER_ADDR;
using standin::Method;
using standin::Reply;
using test::LOG_LINES;
using test::STATUSES;
using testing::Contains;
using testing::HasSubstr;

TEST(Host, AnAddressGetsASchemeAndAnEmptyOneIsRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"zolt:1", "http://zolt:1"},
      {"https://zolt", "https://zolt"},
      {"HTTP://zolt", "http://HTTP://zolt"},
      {"http://", "http://"},
  };
  for (const auto& [given, stored] : cases) {
    EXPECT_EQ(SetHost(given), 1);
    // The two refusals follow a successful SetHost, so the address checks below also show that a
    // refused call leaves the stored address alone.
    EXPECT_EQ(SetHost(nullptr), -1);
    EXPECT_EQ(InitDictionary("", ""), -35);
    EXPECT_EQ(HOST_ADDRESS.get(), stored);
    EXPECT_EQ(SERVER_ADDR.get(), stored);
  }
  EXPECT_FALSE(grpc_client::get_project_name());
}

TEST(Host, InitStoresOnlyALocalHost) {
  test::capture_log();
  EXPECT_EQ(InitDictionary("localhost:50000", "a,b"), 1);
  EXPECT_THAT(LOG_LINES->items(), Contains("INFO OpenLocalGroup: keys=a,b"));
  EXPECT_EQ(Init("10.0.0.7:50000", "a"), -35);
  EXPECT_EQ(HOST_ADDRESS.get(), "localhost:50000");
  EXPECT_EQ(SERVER_ADDR.get(), "http://localhost:50000");

  EXPECT_EQ(InitDictionary("10.0.0.7", ""), -35);
  // Here the -35 does not mean that nothing was stored: unlike Init, InitDictionary has put the
  // address in HOST_ADDRESS.
  EXPECT_EQ(HOST_ADDRESS.get(), "http://10.0.0.7");
}

TEST(Startup, NeedsARepositoryAndALog) {
  EXPECT_EQ(Execute(nullptr, nullptr), -54);
  EXPECT_EQ(Execute("../outside", ""), -51);
  EXPECT_EQ(InitZolt("../outside"), -40);
  EXPECT_EQ(InitZolt("con"), -40) << "a device's name on Windows, refused everywhere";
  EXPECT_EQ(InitZolt("CONOUT$"), -40);
  EXPECT_EQ(InitZolt("press:1"), -40) << "a stream of the file press on Windows";
  EXPECT_EQ(InitZolt("press."), -40) << "project press's folder on Windows";
  EXPECT_EQ(InitZolt("press "), -40);
  EXPECT_EQ(InitZolt("press|1"), -40) << "a name that Windows cannot hold, refused everywhere";
  EXPECT_FALSE(EXECUTE_IN_PROGRESS.get());
}

TEST(Startup, WithoutAServerOnlyExecuteFails) {
  test::capture_log();
  // A missing server is no error for init_zolt, which returns 0 and goes on with local memory. The
  // same situation makes execute return -52.
  EXPECT_EQ(init_zolt("press", 0ms), 0);
  EXPECT_EQ(execute("press", "", 0ms), -52);
  const auto lines = LOG_LINES->items();
  EXPECT_THAT(lines, Contains(HasSubstr("Data access will be limited to local memory only")));
  EXPECT_THAT(lines, Contains(HasSubstr("to become healthy... (")).Times(6));
  EXPECT_THAT(lines, Contains("WARNING   Will fall back to gRPC for data access"));
}

// The result of `work`, unless it takes longer than `limit`: it is then left to its thread.
template <class Work>
std::optional<std::invoke_result_t<Work>> within(Duration limit, Work work) {
  using Result = std::invoke_result_t<Work>;
  // Shared with the detached thread, which may finish after this function has returned nullopt and
  // still needs a promise to set.
  auto done = std::make_shared<std::promise<Result>>();
  auto result = done->get_future();
  // The thread works on its own copy of `work`. After a timeout it outlives the caller, so `work`
  // should hold no reference to the caller's locals.
  std::thread([done, work] { done->set_value(work()); }).detach();
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// A line of the log, with when the host heard it.
struct TimedLine {
  std::chrono::steady_clock::time_point at;
  std::string text;
};
// The log callback is a plain function pointer that can capture nothing, so its recorder has to be
// global.
constinit Lazy<test::Recorder<TimedLine>> TIMED_LINES;

// A server that never answers holds each probe of `Execute` for what is left of the budget that
// the cycles share, its connection and its call alike, and the lines never tell fewer seconds than
// have passed; the subscription's wait for its stream is held to the budget too.
TEST(Startup, ExecutesCyclesShareOneBudgetAgainstAServerThatNeverAnswers) {
  test::capture_log();
  SetSysMessageCallback([](const char* level, const char* message) {
    TIMED_LINES->add({std::chrono::steady_clock::now(), std::string(level) + " " + message});
    LOG_LINES->add(std::string(level) + " " + message);
  });
  REPO_NAME.set("press");
  grpc_client::PROJECT_NAME.set("press");
  struct Case {
    const char* what;
    int32_t code;
    const char* last_line;
  };
  constexpr const char* NEVER_HEALTHY =
      "ERROR gRPC server did not become healthy within 30 seconds";
  for (const Case& c :
       {Case{"connection", -52, NEVER_HEALTHY}, Case{"call", -52, NEVER_HEALTHY},
        Case{"stream", -53, "ERROR Status subscription failed after 30 attempts"}}) {
    SCOPED_TRACE(c.what);
    // It takes each connection and reads it, but never says a word of HTTP/2.
    std::optional<standin::Acceptor> silent;
    std::optional<standin::GrpcServer> server;
    if (std::string_view(c.what) == "connection") {
      silent.emplace(standin::listen_on_loopback(50000), [](standin::Connection& connection) {
        while (!connection.read().empty()) {
        }
      });
    } else {
      server.emplace();
      // Code -52 belongs to the health check, so that call is left unanswered. In the -53 case
      // health is answered as usual and only the status stream stays silent.
      server->answer(c.code == -52 ? Method::Health : Method::SubscribeStatus, Reply::silence());
    }
    grpc_client::SERVER_ADDR.set(std::string(DEFAULT_SERVER_ADDRESS));
    // Lines of the previous case have to go, or they would be measured against this case's
    // `started`.
    TIMED_LINES->take();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(within(test::PATIENCE, [] { return execute("press", "", 100ms, 2s); }), c.code);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << "its budget is 2 s";
    bool waited = false;
    for (const auto& [at, text] : TIMED_LINES->items()) {
      if (!contains(text, "to become healthy... (")) continue;
      waited = true;
      // Reads the seconds told after the bracket. A line that tells 3 passes when heard 4.9 s
      // after the start, since 4.9 < 3 + 2, and fails at 5.1 s.
      const auto told = std::chrono::seconds(std::stoi(text.substr(text.find('(') + 1)));
      EXPECT_LT(at - started, told + 2s) << text;
    }
    // Keeps the loop above from passing without a single waiting line, and checks that the stream
    // case logs none.
    EXPECT_EQ(waited, c.code == -52);
    EXPECT_THAT(LOG_LINES->items(), Contains(c.last_line));
    grpc_client::disconnect_grpc_client();
  }
}

TEST(Startup, OpensTheServersSharedMemory) {
  test::capture_log();
  const standin::SharedMemory memory(4096);
  EXPECT_EQ(init_zolt("press", 0ms), 0);
  EXPECT_THAT(LOG_LINES->items(), Contains("INFO OK Shared memory map opened successfully"));
}

TEST(Startup, AHeartbeatWithoutAnAddressFails) {
  // Set beforehand, so the last check shows that the failing monitor clears its mark.
  HEARTBEAT_MONITOR_STARTED.set(true);
  EXPECT_FALSE(run_heartbeat_monitor("", "press"));
  EXPECT_FALSE(HEARTBEAT_MONITOR_STARTED.get());
}

class StartupWithServer : public testing::Test {
 protected:
  StartupWithServer() {
    test::capture_log();
    server_.answer(Method::SubscribeStatus, Reply::stream());
  }
  ~StartupWithServer() override { DisconnectGrpcClient(); }

  standin::GrpcServer server_;
};

TEST_F(StartupWithServer, ExecuteRunsOncePerConnection) {
  // Execute does not keep this address: afterwards SERVER_ADDR holds the default one.
  SetHost("127.0.0.1:9");
  EXPECT_EQ(Execute("press", ""), 1);
  EXPECT_EQ(SERVER_ADDR.get(), DEFAULT_SERVER_ADDRESS);
  EXPECT_THAT(global_state_report(), HasSubstr(R"("grpc_client_connected":true)"));
  // While connected, a repeated Execute answers 1 without asking for the server's health again, so
  // the count stays at 1.
  EXPECT_EQ(Execute("press", ""), 1);
  EXPECT_EQ(server_.count(Method::Health), 1u);

  DisconnectGrpcClient();
  EXPECT_THAT(global_state_report(), HasSubstr(R"("grpc_client_connected":false)"));
  SetHost(DEFAULT_SERVER_ADDRESS);
  EXPECT_EQ(Execute("other", ""), 1);
  const auto requests = server_.received<SubscribeStatusRequest>(Method::SubscribeStatus);
  ASSERT_EQ(requests.size(), 2u);
  // The project of the first Execute sticks: the second stream asks for "press" although "other"
  // was passed after a disconnect.
  EXPECT_EQ(requests[1].project_name(), "press");
}

TEST_F(StartupWithServer, ASecondExecuteIsTurnedAway) {
  server_.answer_once(Method::Health, Reply::silence());
  auto first = std::async(std::launch::async, [] { return execute("press", "", 0ms); });
  EXPECT_TRUE(server_.wait_for_open(Method::Health));
  EXPECT_EQ(Execute("press", ""), -50);
  // An empty repository is refused before the running Execute is considered, hence -54 and not
  // -50.
  EXPECT_EQ(Execute("", ""), -54);
  server_.end(Method::Health, 14);
  EXPECT_EQ(first.get(), 1);
  EXPECT_THAT(LOG_LINES->items(), Contains("INFO Server started successfully after 1 seconds"));
}

// A disconnect while an `Execute` waits for the server ends it at its next step, and until then
// another is turned away: never two at once.
TEST_F(StartupWithServer, AnExecuteThatADisconnectEndsStillTurnsAwayASecond) {
  server_.answer_once(Method::Health, Reply::silence());
  // The full second, against 0ms in other cases, keeps this one running until the second execute
  // has been turned away.
  auto first = std::async(std::launch::async, [] { return execute("press", "", 1s); });
  EXPECT_TRUE(server_.wait_for_open(Method::Health));
  std::thread disconnecting([] { DisconnectGrpcClient(); });
  EXPECT_TRUE(test::wait_for_log("INFO DisconnectGrpcClient called - closing gRPC connection"));
  server_.end(Method::Health, 14);
  disconnecting.join();
  EXPECT_EQ(execute("press", "", 0ms), -50);
  EXPECT_EQ(first.get(), -52);
  EXPECT_THAT(LOG_LINES->items(), Contains("INFO Execute ended by DisconnectGrpcClient"));

  SetHost(DEFAULT_SERVER_ADDRESS);
  EXPECT_EQ(Execute("press", ""), 1);
}

TEST_F(StartupWithServer, ARefusedStreamIsNoSuccess) {
  server_.answer(Method::SubscribeStatus, Reply::status(7));
  EXPECT_EQ(execute("press", "", 0ms), -53);
  // One explanation for each of the 30 attempts after which the subscription gives up.
  EXPECT_THAT(LOG_LINES->items(), Contains("ERROR   This usually means:").Times(30));

  server_.answer(Method::SubscribeStatus, Reply::stream());
  EXPECT_EQ(Execute("press", ""), 1);
  EXPECT_TRUE(server_.wait_for_open(Method::SubscribeStatus));
}

}  // namespace
}  // namespace zolt::lifecycle
