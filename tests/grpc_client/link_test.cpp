/*
 * Drives the connection layer against an in-process server: making and dropping the shared client,
 * the status subscription, and the heartbeat with its watchdog. A test first tells the server how
 * to answer a method, then calls the client, and judges the outcome by the returned error, the
 * captured log lines, the statuses told to the host and the streams open at the server. The
 * address, project name, shared client and last beat are process-wide, so the fixture sets what it
 * needs and disconnects at the end. Background threads do much of the work, so tests wait for a
 * log line, status or open stream before taking the next step.
 */
#include "grpc_client/link.h"

#include <algorithm>
#include <future>

#include <gmock/gmock.h>

#include "grpc_client/connection.h"
#include "grpc_client/heartbeat.h"
#include "grpc_client/status_subscription.h"
#include "standin/acceptor.h"
#include "standin/grpc_server.h"
#include "standin/os.h"
#include "support/host_log.h"
#include "support/host_status.h"

namespace zolt::grpc_client {
namespace {

using namespace std::chrono_literals;
using standin::Method;
using standin::Reply;
using test::eventually;
using test::LOG_LINES;
using test::STATUSES;
using test::wait_for_log;
using testing::Conditional;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Retries come within milliseconds, so a test that refuses or restarts the stream does not sit
// through the default delays.
constexpr StatusSchedule QUICK_STATUS{.retry_delay = 5ms, .max_retry_delay = 20ms};
// With an hour's allowance the watchdog cannot declare a loss during a test. A Shutdown seen under
// this schedule therefore comes from the stream itself, not from missing beats.
constexpr HeartbeatSchedule PATIENT_HEARTBEAT{.tick = 2ms, .retry_pause = 2ms, .lost_after = 1h};

// Unlike ConnectedClient, this leaves the shared client unset: the address and project are known,
// but the code under test has to connect by itself.
class Link : public testing::Test {
 protected:
  Link() {
    test::capture_log();
    test::capture_statuses();
    SERVER_ADDR.set(server_.address());
    PROJECT_NAME.set("press");
  }
  // The destructor's body runs before the members are destroyed, so the client is disconnected
  // while its server still exists.
  ~Link() override { disconnect_grpc_client(); }

  standin::GrpcServer server_{0};
};

TEST_F(Link, AFailedConnectionKeepsThePreviousClient) {
  // This first call succeeds and supplies the client that both later failures must leave in place.
  // A malformed address fails before the project name is touched, so "old" is still there
  // afterwards.
  ASSERT_TRUE(init_grpc_client(server_.address(), "old"));
  EXPECT_EQ(init_grpc_client("not a uri", "new").error(), "invalid gRPC server address");
  EXPECT_EQ(get_project_name(), "old");

  // Quicker than a second apart, the lines tell the attempts.
  EXPECT_EQ(init_grpc_client("http://127.0.0.1:9", "", 0ms).error(),
            "failed to connect to gRPC server after 30s: http://127.0.0.1:9");
  // Other lines may be logged in between, so the waiting lines are picked out first. With a pause
  // of 0ms the seconds in them are counted, not measured: one line at 1, then one at each multiple
  // of 5 below the limit of 30.
  std::vector<std::string> waiting;
  for (const auto& line : LOG_LINES->items()) {
    if (contains(line, "Waiting for gRPC server... (")) waiting.push_back(line);
  }
  EXPECT_THAT(waiting, ElementsAre("INFO Waiting for gRPC server... (1s) http://127.0.0.1:9",
                                   "INFO Waiting for gRPC server... (5s) http://127.0.0.1:9",
                                   "INFO Waiting for gRPC server... (10s) http://127.0.0.1:9",
                                   "INFO Waiting for gRPC server... (15s) http://127.0.0.1:9",
                                   "INFO Waiting for gRPC server... (20s) http://127.0.0.1:9",
                                   "INFO Waiting for gRPC server... (25s) http://127.0.0.1:9"));
  // A well-formed address does replace the project name, here with the empty one, even though
  // connecting failed. The client is another matter: the health check below is still answered over
  // the connection made for "old".
  EXPECT_EQ(get_project_name(), "");
  EXPECT_TRUE(health_check_sync());
}

// It takes each connection and reads it, but never says a word of HTTP/2, so that each attempt
// would wait for gRPC's own connect time-out.
standin::Acceptor silent_server(int port) {
  // Reading goes on until an empty read marks the end of the connection, so the client is neither
  // answered nor cut off by this side.
  return standin::Acceptor(standin::listen_on_loopback(port), [](standin::Connection& connection) {
    while (!connection.read().empty()) {
    }
  });
}

TEST_F(Link, TheAttemptsShareOneBudgetAgainstAServerThatNeverAnswers) {
  const auto silent = silent_server(50999);
  const auto started = std::chrono::steady_clock::now();
  // The pause between attempts is 10ms and the whole budget 2s. If each attempt had a time-out of
  // its own, the total would grow past the 4s checked below, which leaves 2s for a slow machine.
  EXPECT_EQ(init_grpc_client("http://127.0.0.1:50999", "", 10ms, 2s).error(),
            "failed to connect to gRPC server after 2s: http://127.0.0.1:50999");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST_F(Link, TheProbeConnectsAndReportsWhatTheServerSays) {
  // An empty response counts as unhealthy, but just for one call. The probe has no client at
  // first, so it makes one, and that client stays although the answer was bad; the second probe
  // gets the server's usual healthy answer.
  server_.answer_once(Method::Health, Reply::of(HealthResponse()));
  EXPECT_FALSE(health_check_sync());
  EXPECT_TRUE(get_client());
  EXPECT_TRUE(health_check_sync());

  disconnect_grpc_client();
  // Disconnecting forgets the address as well as the client. The probe, which connected by itself
  // above, now has nowhere to connect to and fails, and a subscription names the missing address
  // as its error.
  EXPECT_FALSE(health_check_sync());
  EXPECT_EQ(get_client().error(), "gRPC client not initialized");
  EXPECT_EQ(subscribe_status_sync({}).error(), "Server address not set - call SetHost() first");
}

TEST_F(Link, ASubscriptionFailsUntilItsStreamHasOpened) {
  server_.answer(Method::SubscribeStatus, Reply::status(7, "not yet"));
  // The second call must fail like the first: a subscription that was begun but has not opened may
  // not be reported as running.
  for (int call = 0; call < 2; ++call) {
    EXPECT_THAT(subscribe_status_sync({}, QUICK_STATUS).error(),
                HasSubstr("Failed to start status subscription: status: PermissionDenied"));
  }
  server_.answer(Method::SubscribeStatus, Reply::stream());
  // Polled, because a call may still meet the refusals from before the answer was changed.
  EXPECT_TRUE(eventually([] { return subscribe_status_sync({}).has_value(); }));
  // The stream's thread tells the callers that it opened before it logs so.
  EXPECT_TRUE(LOG_LINES->wait_for_match(
      [](const std::string& line) { return line.find("stream started") != std::string::npos; }));
  // However many calls it took, they led to one opened stream and not to one for each caller.
  EXPECT_THAT(LOG_LINES->items(), Contains(HasSubstr("stream started")).Times(1));
}

TEST_F(Link, AnUnansweredSubscriptionTimesOut) {
  server_.answer(Method::SubscribeStatus, Reply::silence());
  // The server takes the stream and says nothing, so 20ms pass without a first result. The second
  // call finds the attempt of the first and must time out too, not take it for a success.
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(subscribe_status_sync({}, {.first_result_limit = 20ms}).error(),
              "Timeout waiting for status subscription to connect");
  }
}

TEST_F(Link, ADisconnectEndsTheWaitForASubscription) {
  server_.answer(Method::SubscribeStatus, Reply::silence());
  // With a limit of an hour, nothing but the disconnect can end this wait within the test. It runs
  // on another thread so that this one is free to disconnect.
  auto waiting = std::async(std::launch::async,
                            [] { return subscribe_status_sync({}, {.first_result_limit = 1h}); });
  // The stream has to be open at the server before the disconnect, or the test could disconnect
  // before there is a wait to end.
  EXPECT_TRUE(server_.wait_for_open(Method::SubscribeStatus));
  disconnect_grpc_client();
  EXPECT_EQ(waiting.get().error(), "Status subscription channel closed: channel closed");
  EXPECT_TRUE(server_.wait_for_open(Method::SubscribeStatus, 0));
  EXPECT_TRUE(wait_for_log("Status subscription runtime thread exiting"));
}

TEST_F(Link, TheStatusStreamSurvivesARestartAndTellsTheHostOnce) {
  // A failing callback must not disturb the stream. Executed arrives once before the restart and
  // once after, so this failure is logged twice, while the host is told of it a single time.
  const auto refuse = [](uint64_t) -> Result<> { return fail("no thread"); };
  ASSERT_TRUE(subscribe_status_sync({.on_executed = refuse}, QUICK_STATUS));
  ASSERT_TRUE(STATUSES->wait_for("Executed"));
  server_.stop();
  // The client has to notice the loss before the server returns, so that what follows is a real
  // reconnection.
  ASSERT_TRUE(wait_for_log("Failed to connect for status subscription: "));
  server_.start();

  ASSERT_TRUE(wait_for_log("duplicate Executed status ignored"));
  EXPECT_THAT(STATUSES->items(), ElementsAre("Executed"));
  EXPECT_THAT(LOG_LINES->items(), Contains(HasSubstr("from_server failed - no thread")).Times(2));
  // The last request is the one made after the restart, so this shows that a renewed subscription
  // still names its project.
  const auto requests = server_.received<SubscribeStatusRequest>(Method::SubscribeStatus);
  EXPECT_EQ(requests.back().project_name(), "press");
}

TEST_F(Link, ACallFromTheLogCallbackDoesNotWaitForAHolderThatLogs) {
  // The log callback captures nothing, so what it shares with the test has to be static.
  static constinit Lazy<test::Recorder<std::string>> events;
  SetSysMessageCallback([](const char*, const char* message) {
    if (!contains(message, "InitEcho: host=first")) return;
    events->add("in callback");
    // Here the two threads cross: this one is inside the log callback, and the test's thread holds
    // the runtime's turn and is about to log. If the health check waited for that turn, each could
    // wait for the other.
    if (events->wait_for("turn taken") && health_check_sync()) events->add("healthy");
  });
  auto host = std::async(std::launch::async, InitEcho, "first");
  ASSERT_TRUE(events->wait_for("in callback"));
  SYNC_RUNTIME.run([] {
    events->add("turn taken");
    InitEcho("second");
  });
  EXPECT_THAT(events->items(), Contains("healthy"));
}

TEST_F(Link, TheWatchdogReportsEachLossOnce) {
  const Instant start = std::chrono::steady_clock::now();
  // Read in order, since the watchdog keeps its state from row to row. A beat at 0s is lost at
  // exactly 3s, not at 2999ms, and the row at 4s does not report it again. The beat of 9s, read at
  // 10.25s, restores the connection with an age of 1.25s. The absence found at 11s is then
  // declared at 14s, which is 11 + 3.
  const struct {
    std::optional<Duration> beat;
    Duration now;
    bool shutdown;
    std::string line;
  } readings[] = {
      {0s, 2999ms, false, ""},
      {0s, 3s, true, "Connection lost for 3 seconds (last heartbeat: 3s ago)"},
      {0s, 4s, false, ""},
      {{}, 5s, false, "No heartbeat timestamp, starting timer"},
      {{}, 9s, false, ""},
      {9s, 10250ms, false, "Connection restored (last heartbeat: 1.25s ago)"},
      {{}, 11s, false, "No heartbeat timestamp, starting timer"},
      {{}, 13999ms, false, ""},
      {{}, 14s, true, "No heartbeat for 3 seconds"},
      {{}, 15s, false, ""},
  };
  Watchdog watchdog(3s);
  for (const auto& [beat, now, shutdown, line] : readings) {
    SCOPED_TRACE(now.count());
    // Earlier lines are dropped, so a row with an empty text checks that its own reading logged
    // nothing.
    LOG_LINES->take();
    EXPECT_EQ(watchdog.read(beat ? std::optional(start + *beat) : std::nullopt, start + now),
              shutdown);
    EXPECT_THAT(LOG_LINES->items(),
                Conditional(line.empty(), IsEmpty(), Contains(HasSubstr(line))));
  }
  EXPECT_EQ(elapsed_text(12500us), "12.5ms");
  EXPECT_EQ(elapsed_text(10s), "10s");
  EXPECT_EQ(elapsed_text(1001ns), "1.001µs");
  EXPECT_EQ(elapsed_text(0ns), "0ns");
}

// A loss is timed from the last beat, also when the stream ended before a reading found it gone,
// and a server that came back only for a moment between two readings ends the absence before it.
TEST_F(Link, AnAbsenceIsTimedFromTheLastBeat) {
  const Instant start = std::chrono::steady_clock::now();
  Watchdog watchdog(3s);
  // The third argument is the last beat known, which outlives the stream that brought it. The
  // deadline is counted from it: a beat at 100ms gives 3100ms though its absence is read at 400ms,
  // and a newer one at 1500ms moves it to 4500ms.
  EXPECT_FALSE(watchdog.read(start, start, start));
  EXPECT_EQ(watchdog.deadline(), start + 3s);
  EXPECT_FALSE(watchdog.read(std::nullopt, start + 400ms, start + 100ms));
  EXPECT_EQ(watchdog.deadline(), start + 3100ms);
  EXPECT_FALSE(watchdog.read(std::nullopt, start + 2s, start + 1500ms));
  EXPECT_EQ(watchdog.deadline(), start + 4500ms);
  EXPECT_FALSE(watchdog.read(std::nullopt, start + 4499ms, start + 1500ms));
  EXPECT_TRUE(watchdog.read(std::nullopt, start + 4500ms, start + 1500ms));
  EXPECT_EQ(watchdog.deadline(), std::nullopt);
  // The timer started at the readings of 400ms and 2s, where the last beat was a new one. At
  // 4499ms and 4500ms the beat was the same, so the absence simply went on.
  EXPECT_THAT(LOG_LINES->items(), Contains(HasSubstr("starting timer")).Times(2));

  // After a loss that was declared, such beats are the end of it, and the next loss is declared.
  EXPECT_FALSE(watchdog.read(std::nullopt, start + 6s, start + 5s));
  EXPECT_TRUE(wait_for_log(" Connection restored (last heartbeat: 1s ago)"));
  EXPECT_TRUE(watchdog.read(std::nullopt, start + 8s, start + 5s));
}

TEST_F(Link, SilenceIsAShutdownAndBeatsRestoreTheConnection) {
  server_.answer(Method::BeatStream, Reply::stream());
  // The stream opens but carries no beat, so the loss after 200ms is the watchdog's finding and
  // not a failed call.
  ASSERT_TRUE(
      start_heartbeat_monitoring(*SERVER_ADDR.get(), "press", {.tick = 2ms, .lost_after = 200ms}));
  ASSERT_TRUE(STATUSES->wait_for("Shutdown"));
  ASSERT_TRUE(server_.wait_for_open(Method::BeatStream));
  // The heartbeat's connection is its own.
  EXPECT_FALSE(get_client());
  EXPECT_EQ(server_.received<BeatStreamRequest>(Method::BeatStream)[0].project_name(), "press");

  // Beats come until the watchdog has seen one: a single beat that it read later than the
  // allowance after its arrival would already count as old.
  EXPECT_TRUE(eventually([this] {
    const auto lines = LOG_LINES->items();
    if (std::ranges::any_of(lines, [](const auto& line) { return contains(line, " restored"); })) {
      return true;
    }
    server_.push(Method::BeatStream, BeatStreamResponse());
    return false;
  }));
  // No beat is pushed once the restoration is seen, so silence sets in again and leads to the
  // second Shutdown.
  EXPECT_THAT(STATUSES->wait_for_count(2), ElementsAre("Shutdown", "Shutdown"));

  disconnect_grpc_client();
  EXPECT_TRUE(server_.wait_for_open(Method::BeatStream, 0));
  EXPECT_FALSE(LAST_HEARTBEAT.get());
}

TEST_F(Link, EveryRefusedBeatStreamIsAShutdown) {
  server_.answer(Method::BeatStream, Reply::status(12));
  // The allowance is an hour, so the three Shutdowns come from three refused streams, one after
  // another.
  ASSERT_TRUE(start_heartbeat_monitoring(*SERVER_ADDR.get(), "press", PATIENT_HEARTBEAT));
  EXPECT_GE(STATUSES->wait_for_count(3).size(), 3u);
}

TEST_F(Link, RepeatedConnectionFailuresClearTheLastBeat) {
  // A server that cannot be reached is treated differently from one that refuses: five failures in
  // a row clear the last beat once and tell the host of no Shutdown.
  server_.stop();
  ASSERT_TRUE(start_heartbeat_monitoring(*SERVER_ADDR.get(), "press", PATIENT_HEARTBEAT));
  ASSERT_TRUE(wait_for_log("(failures: 5)"));
  EXPECT_THAT(LOG_LINES->items(), Contains(HasSubstr("clearing heartbeat timestamp")).Times(1));
  EXPECT_FALSE(LAST_HEARTBEAT.get());
  EXPECT_THAT(STATUSES->items(), IsEmpty());
}

TEST_F(Link, AStoppedHeartbeatBeginsNoShutdown) {
  struct ThreadEnd {
    ~ThreadEnd() { STATUSES->add("thread ended"); }
  };
  SetSysMessageCallback([](const char*, const char* message) {
    if (!contains(message, "Failed to start beat stream")) return;
    // Built on the thread that logs the failure and destroyed when that thread ends. A Shutdown
    // begun by it after the disconnect would be recorded ahead of "thread ended", and the check
    // below would find it first.
    thread_local const ThreadEnd end;
    DisconnectGrpcClient();
  });
  server_.answer(Method::BeatStream, Reply::status(12));
  ASSERT_TRUE(start_heartbeat_monitoring(*SERVER_ADDR.get(), "press", PATIENT_HEARTBEAT));
  EXPECT_THAT(STATUSES->wait_for_count(1), ElementsAre("thread ended"));
}

// The heartbeat speaks to its own address: over the shared client while that is of the address,
// and over a connection of its own while the shared client is of another server, or there is none.
TEST_F(Link, TheHeartbeatFollowsItsAddressAndNotTheSharedClient) {
  standin::GrpcServer other(0);
  GRPC_CLIENT.set(*ZoltServiceClient::connect(other.address()));
  ASSERT_TRUE(start_heartbeat_monitoring(server_.address(), "press", PATIENT_HEARTBEAT));
  ASSERT_TRUE(server_.wait_for_open(Method::BeatStream));
  EXPECT_EQ(other.count(Method::BeatStream), 0u);
  EXPECT_TRUE(GRPC_CLIENT.get()->speaks_to(*Endpoint::parse(other.address())));

  // A shared client of its address is taken at the next stream.
  const auto shared = *ZoltServiceClient::connect(server_.address());
  GRPC_CLIENT.set(shared);
  // Replacing the shared client leaves the running stream where it is; ending that stream makes
  // the heartbeat choose its connection anew.
  server_.end(Method::BeatStream);
  ASSERT_TRUE(server_.wait_for_calls(Method::BeatStream, 2));
  const auto calls = server_.calls();
  std::vector<std::string> peers;
  for (const auto& call : calls) {
    if (call.method == Method::BeatStream) peers.push_back(call.peer);
  }
  ASSERT_EQ(peers.size(), 2u);
  // A peer is the client's end of a connection, so two different peers are two connections. A
  // health call over the shared client then shows its peer, which must be that of the second
  // stream.
  EXPECT_NE(peers[0], peers[1]);
  ASSERT_TRUE(shared.health({}));
  EXPECT_EQ(server_.calls().back().peer, peers[1]);
  EXPECT_EQ(other.count(Method::BeatStream), 0u);
}

// The heartbeat's own connection, made after its stop, is closed and never becomes the shared one.
TEST_F(Link, AHeartbeatThatIsStoppedWhileConnectingKeepsNoConnection) {
  constexpr int SLOW_PORT = 50124;
  const auto slow_server = standin::listen_on_loopback(SLOW_PORT);
  SERVER_ADDR.set(fmt::format("http://127.0.0.1:{}", SLOW_PORT));
  ASSERT_TRUE(start_heartbeat_monitoring(*SERVER_ADDR.get(), "press", PATIENT_HEARTBEAT));
  // The socket is accepted, but the client still waits for the server's first HTTP/2 frame. The
  // disconnect below thus falls into the middle of connecting.
  const auto connection = slow_server->accept();
  disconnect_grpc_client();

  // An empty SETTINGS frame completes the connection, which the stopped thread then closes.
  connection->write({"\0\0\0\4\0\0\0\0\0", 9});
  while (!connection->read().empty()) continue;
  EXPECT_FALSE(get_client());
}

}  // namespace
}  // namespace zolt::grpc_client
