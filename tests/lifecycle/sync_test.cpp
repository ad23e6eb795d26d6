/*
 * Runs the synchronisation with the server from end to end and checks the statuses, log lines and
 * remote calls that it leaves. request_memory_map_from_server starts a run that goes on after the
 * call returns, so a case waits for a status, a log line or sync_in_progress() to turn false. Many
 * cases upset a run midway with a disconnect, a new InitZolt, a SetHost or failing answers, often
 * by holding a remote call on a latch or sitting in a host callback. Callbacks, addresses and
 * recorders are global to the process, so cases that change a callback or an address put it back.
 */
#include "lifecycle/sync.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/folders.h"
#include "base/text.h"
#include "callbacks/callbacks.h"
#include "grpc_client/link.h"
#include "grpc_client/status_subscription.h"
#include "lifecycle/host.h"
#include "lifecycle/startup.h"
#include "platform/file.h"
#include "standin/server.h"
#include "support/host_log.h"
#include "support/host_status.h"
#include "support/temporary_home.h"

namespace zolt::lifecycle {
namespace {

using namespace std::chrono_literals;
using grpc_client::SERVER_ADDR;
using standin::Method;
using standin::Reply;
using test::LOG_LINES;
using test::STATUSES;
using test::wait_for_log;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsSupersetOf;
using testing::Not;

// Pauses of 1 ms keep even a run with three attempts and two reconnects short. The designated
// initialisers have to follow the order of the members in SyncSchedule.
constexpr SyncSchedule QUICK{.connect_pause = 1ms,
                             .before_reconnect = 1ms,
                             .after_reconnect = 1ms,
                             .after_server_start = 1ms,
                             .after_failed_registration = 1ms};

Reply one_region() {
  GetMemoryRegionsResponse answer;
  // Success alone does not satisfy a run: an answer that lists no region ends in "Failed", so one
  // region is added.
  answer.set_success(true);
  MemoryRegionInfo& region = *answer.add_regions();
  region.set_key("Line1.Speed");
  region.set_length(4);
  region.set_datatype(11);
  return Reply::of(answer);
}

void write_env(const std::string& project, std::string_view file, std::string_view text) {
  const Path path = zolt_folder(test::home()) / "env" / project / file;
  // Gives, for example, env/press/project.env below the zolt folder of the test's home. A failed
  // ASSERT here leaves only this helper, and the calling case goes on.
  ASSERT_TRUE(platform::create_folders(path.parent_path()));
  ASSERT_TRUE(platform::write_file(path, text));
}

inline constinit Lazy<test::Recorder<std::string>> RECEIVED;

class Sync : public testing::Test {
 protected:
  Sync() {
    test::capture_log();
    test::capture_statuses();
    server_.grpc.answer(Method::GetMemoryRegions, one_region());
  }
  // This body runs before server_ is destroyed, so the library drops its link while the server
  // still exists.
  ~Sync() override { DisconnectGrpcClient(); }

  // Runs the synchronisation and waits for its last word.
  std::vector<std::string> synchronise(SyncSchedule schedule = QUICK) {
    // Statuses pile up over the runs of a case. Cutting off the first `before` of them leaves just
    // what this run told.
    const size_t before = STATUSES->items().size();
    EXPECT_TRUE(request_memory_map_from_server(schedule));
    // The statuses are read straight after this, so a run has to tell its last one before
    // sync_in_progress() turns false.
    EXPECT_TRUE(test::eventually([] { return !sync_in_progress(); }));
    auto statuses = STATUSES->items();
    statuses.erase(statuses.begin(), statuses.begin() + static_cast<ptrdiff_t>(before));
    return statuses;
  }

  standin::Server server_;
};

TEST_F(Sync, TheWholeStartUpEndsSynchronizedWithEveryServiceRunning) {
  // The port of the notification server comes from project.env, which also names the file with the
  // HSMS settings.
  write_env("press", "project.env", "ZOLTIOLIB_PORT=50011\nHSMS_ENV=hsms.env\n");
  write_env("press", "hsms.env", "BROADCAST_HOST=127.0.0.1:50000\n");
  // Package and flow are pushed before this case has made a link. The counts below show that each
  // then reaches the server exactly once.
  EXPECT_EQ(PushPackage("", "repo", "Recipe", "{}"), 1);
  EXPECT_EQ(PushFlow(nullptr, "repo", "cell.load", R"({"name":"load","steps":[]})"), 1);
  EXPECT_EQ(ActivateGemBroadcast(), 0);
  SetHsmsMessageCallback([](int64_t, const char*, uint32_t stream, uint32_t function, const char*,
                            uint32_t, uint32_t, uint32_t, uint32_t,
                            uint32_t) { RECEIVED->add(fmt::format("S{}F{}", stream, function)); });
  SetRequestSetCallback(
      [](const char* group, const char* message, const char* value, const char*, const char*,
         const char*) { RECEIVED->add(fmt::format("{}.{}={}", group, message, value)); });

  EXPECT_EQ(InitZolt("press"), 0);
  // The case never asks for the memory map itself: the run follows from Execute, which is why
  // "Executed" is told before "Synchronized".
  EXPECT_EQ(Execute("press", ""), 1);
  ASSERT_TRUE(STATUSES->wait_for("Synchronized"));
  EXPECT_THAT(STATUSES->items(), ElementsAre("Executed", "Synchronized"));

  const auto registered =
      server_.grpc.received<RegisterNotificationRequest>(Method::RegisterNotificationEndpoint);
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].pkg_name(), "Recipe");
  EXPECT_EQ(registered[0].endpoint(), "http://127.0.0.1:50011");
  EXPECT_EQ(server_.grpc.count(Method::PushPackage), 1u);
  EXPECT_EQ(server_.grpc.count(Method::PushFlow), 1u);
  EXPECT_TRUE(server_.grpc.wait_for_open(Method::SubscribeStatus, 0));
  EXPECT_TRUE(server_.grpc.wait_for_open(Method::BeatStream));
  EXPECT_EQ(
      server_.grpc.received<GetMemoryRegionsRequest>(Method::GetMemoryRegions).at(0).project_name(),
      "press");

  MemoryChangeNotification change;
  // The callback gets the key split at its dot: "Line1.Speed" with the value "7" arrives as group
  // "Line1" and message "Speed", and is recorded as "Line1.Speed=7".
  change.set_key("Line1.Speed");
  change.set_pkg_name("Recipe.Run");
  change.set_value("7");
  EXPECT_TRUE(standin::notify_memory_change("http://127.0.0.1:50011", change));
  // The message below is pushed only after the library has opened its stream, as it has to have
  // somewhere to go.
  ASSERT_TRUE(server_.grpc.wait_for_open(Method::HsmsMessages));
  grpcservice::HsmsMessage message;
  message.set_stream(6);
  message.set_function(11);
  message.set_message_type(1);
  server_.grpc.push(Method::HsmsMessages, message);
  EXPECT_THAT(RECEIVED->wait_for_count(2), ElementsAre("Line1.Speed=7", "S6F11"));
  EXPECT_EQ(server_.grpc.received<grpcservice::HsmsSubscribeRequest>(Method::HsmsMessages)
                .at(0)
                .client_id(),
            "zoltiolib");

  EXPECT_THAT(LOG_LINES->items(),
              IsSupersetOf({"INFO OK Fresh gRPC client initialized for memory map",
                            "INFO OK Using notification server port: 50011 (from project.env)",
                            "INFO OK Notification server started on port 50011",
                            "INFO OK Notification endpoint registered: Recipe (attempt 1)",
                            "INFO OK HSMS functionality activated",
                            "INFO OK zoltiolib is synchronized with zolt server"}));
  // InitZolt opened the shared memory, so the synchronisation leaves it alone.
  EXPECT_THAT(LOG_LINES->items(),
              Not(Contains("INFO Shared memory map not yet open, opening now...")));
  SetHsmsMessageCallback(nullptr);
  SetRequestSetCallback(nullptr);
}

TEST_F(Sync, AHostFromInitGetsAScheme) {
  // A name such as localhost would bring in gRPC's resolver, which leaks at exit.
  for (const char* host : {"127.0.0.1:50000", "", "http://127.0.0.1:50000"}) {
    // The three forms end at the same address: a host without a scheme gets one, and an empty host
    // stands for the default server.
    EXPECT_EQ(Init(host, ""), 1);
    EXPECT_THAT(synchronise(), ElementsAre("Synchronized")) << host;
    EXPECT_EQ(SERVER_ADDR.get(), DEFAULT_SERVER_ADDRESS);
  }
  EXPECT_THAT(LOG_LINES->items(),
              Contains("INFO GEM broadcast not activated (BroadCast<GEM>() not called), skipping "
                       "HSMS subscriptions")
                  .Times(3));
}

TEST_F(Sync, EveryRunStartsAHeartbeatThatCanReportAShutdown) {
  // Two runs follow each other without a disconnect between them, so the second meets whatever
  // heartbeat the first one started.
  EXPECT_THAT(synchronise(), ElementsAre("Synchronized"));
  EXPECT_THAT(synchronise(), ElementsAre("Synchronized"));
  EXPECT_THAT(LOG_LINES->items(), Not(Contains(HasSubstr("Heartbeat monitor is already started"))));
  EXPECT_TRUE(server_.grpc.wait_for_open(Method::BeatStream));

  server_.grpc.answer(Method::BeatStream, Reply::stream());
  server_.grpc.end(Method::BeatStream);
  EXPECT_TRUE(STATUSES->wait_for("Shutdown"));
}

TEST_F(Sync, AnEmptyRegionListFailsTwice) {
  server_.grpc.answer_as_usual(Method::GetMemoryRegions);
  // The load tells "Failed" itself when it stores no region, and the run tells it again as its
  // last word.
  EXPECT_THAT(synchronise(), ElementsAre("Failed", "Failed"));
  EXPECT_THAT(LOG_LINES->items(),
              Contains("ERROR Executed Failed Reason: process_memory_regions failed - Memory "
                       "error: Failed to add any memory regions from server"));
  EXPECT_THAT(LOG_LINES->items(), Not(Contains(HasSubstr("Notification server started"))));
  EXPECT_EQ(server_.grpc.count(Method::BeatStream), 0u);
}

TEST_F(Sync, RegionsAreAskedForThreeTimesOnFreshConnections) {
  // Each of the three attempts is refused, yet the host hears a single "Failed", told after the
  // last one.
  server_.grpc.answer(Method::GetMemoryRegions, Reply::refusal("busy"));
  EXPECT_THAT(synchronise(), ElementsAre("Failed"));
  EXPECT_EQ(server_.grpc.count(Method::GetMemoryRegions), 3u);
  const auto lines = LOG_LINES->items();
  const std::vector<std::string> expected = {
      "WARNING ⚠ Attempt 1/3 failed: Failed to get memory regions: busy",
      "INFO Retry attempt 2/3",
      "INFO  Reconnecting gRPC client before retry...",
      "INFO OK Reconnected successfully",
      "WARNING ⚠ Attempt 2/3 failed: Failed to get memory regions: busy",
      "INFO Retry attempt 3/3",
      "ERROR Executed Failed Reason: get_memory_regions failed after 3 attempts - Failed to get "
      "memory regions: busy"};
  auto found = lines.begin();
  for (const std::string& line : expected) {
    // Each search starts at the previous hit, so the lines have to come in this order, with others
    // allowed between them. The hit itself is not stepped over, so two equal neighbours in
    // `expected` would match the same line. After one missing line all later ones fail too.
    found = std::find(found, lines.end(), line);
    EXPECT_NE(found, lines.end()) << line;
  }

  // A single refusal is followed by the region, so the second attempt succeeds and the host never
  // hears of the first.
  server_.grpc.answer_once(Method::GetMemoryRegions, Reply::refusal("busy"));
  server_.grpc.answer(Method::GetMemoryRegions, one_region());
  EXPECT_THAT(synchronise(), ElementsAre("Synchronized"));
}

TEST_F(Sync, ASecondRequestWhileOneRunsIsSkipped) {
  // The unanswered call keeps the run in progress for as long as the case needs to make its second
  // request.
  server_.grpc.answer_once(Method::GetMemoryRegions, Reply::silence());
  ASSERT_TRUE(request_memory_map_from_server(QUICK));
  ASSERT_TRUE(server_.grpc.wait_for_open(Method::GetMemoryRegions));
  // A skipped request returns true as well, so the return value does not tell whether a new run
  // began. The log line does.
  EXPECT_TRUE(request_memory_map_from_server(QUICK));
  EXPECT_THAT(
      LOG_LINES->items(),
      Contains("WARNING Memory map request is already in progress, skipping duplicate call"));
  // Fails just the attempt that is held. The next one gets the fixture's region, so the one run
  // ends with one "Synchronized".
  server_.grpc.end(Method::GetMemoryRegions, 14, "restarting");
  EXPECT_TRUE(STATUSES->wait_for("Synchronized"));
  EXPECT_THAT(STATUSES->items(), ElementsAre("Synchronized"));
}

// The host starts over while a run waits for a slow server. The old run goes on to no step and
// tells nothing, and its end leaves the new run's mark alone.
// The server's handlers may still be leaving them when a test ends.
inline constinit Lazy<test::Latch> FIRST_ANSWER([] { return test::Latch(1); });
inline constinit Lazy<test::Latch> SECOND_ANSWER([] { return test::Latch(1); });
inline constinit Lazy<test::Recorder<int>> ENUM_CALLS;

TEST_F(Sync, ADisconnectEndsTheRunThatWaitsForTheServer) {
  test::Latch& first_answer = *FIRST_ANSWER;
  test::Latch& second_answer = *SECOND_ANSWER;
  test::Recorder<int>& enum_calls = *ENUM_CALLS;
  server_.grpc.handle_bytes(Method::GetEnums, [](const std::string&) {
    // The number of calls heard before picks the latch and the answer: call 0 waits for
    // FIRST_ANSWER and fails with 14, and the next waits for SECOND_ANSWER and succeeds.
    const int call = static_cast<int>(ENUM_CALLS->items().size());
    ENUM_CALLS->add(call);
    (call == 0 ? *FIRST_ANSWER : *SECOND_ANSWER).wait();
    return call == 0 ? Reply::status(14, "restarting") : Reply::success();
  });
  ASSERT_TRUE(request_memory_map_from_server(QUICK));
  ASSERT_EQ(enum_calls.wait_for_count(1).size(), 1u);

  // The disconnect waits for the turn of the run's call, but has ended the run before.
  std::thread disconnecting([] { DisconnectGrpcClient(); });
  EXPECT_TRUE(test::eventually([] { return !sync_in_progress(); }));
  // Has to come before the join: the disconnect waits for the call that this latch holds, so the
  // other order would never end.
  first_answer.count_down();
  disconnecting.join();
  ASSERT_TRUE(request_memory_map_from_server(QUICK));
  EXPECT_TRUE(wait_for_log("INFO Memory map request ended by a disconnect"));

  ASSERT_EQ(enum_calls.wait_for_count(2).size(), 2u);
  // If the old run had cleared the mark on its way out, this would be false and the request below
  // would start a third run.
  EXPECT_TRUE(sync_in_progress());
  EXPECT_TRUE(request_memory_map_from_server(QUICK));
  EXPECT_TRUE(wait_for_log("WARNING Memory map request is already in progress"));
  second_answer.count_down();
  EXPECT_TRUE(test::eventually([] { return !sync_in_progress(); }));
  EXPECT_THAT(STATUSES->items(), ElementsAre("Synchronized"));
  EXPECT_THAT(LOG_LINES->items(),
              Contains(HasSubstr("OK Fresh gRPC client initialized for memory map")).Times(2));
  // Both runs made a client, but only the second got as far as the notification server.
  EXPECT_THAT(LOG_LINES->items(), Contains(HasSubstr("Notification server started on")).Times(1));
  EXPECT_THAT(LOG_LINES->items(), Not(Contains(HasSubstr("Executed Failed Reason"))));
}

TEST_F(Sync, RegistrationAndHsmsNeverStopTheRun) {
  EXPECT_EQ(PushPackage("", "repo", "Recipe", "{}"), 1);
  // The broadcast is activated but the case writes no project.env, so the HSMS step ends with an
  // INFO line rather than an error.
  EXPECT_EQ(ActivateGemBroadcast(), 0);
  server_.grpc.answer(Method::RegisterNotificationEndpoint, Reply::refusal("no"));
  EXPECT_THAT(synchronise(), ElementsAre("Synchronized"));
  EXPECT_EQ(server_.grpc.count(Method::RegisterNotificationEndpoint), 3u);
  const auto lines = LOG_LINES->items();
  EXPECT_THAT(lines,
              Contains(HasSubstr("WARNING Notification endpoint register attempt ")).Times(3));
  EXPECT_THAT(lines, IsSupersetOf({
                         "WARNING Notification endpoint register attempt 3/3 failed for 'Recipe': "
                         "Failed to register endpoint: no",
                         "ERROR Failed to register notification endpoint for 'Recipe' after 3 "
                         "attempts",
                         "INFO HSMS not activated: HSMS_ENV not set in project.env (this is normal "
                         "if HSMS_ENV is not set or file does not exist)",
                     }));
}

// What a host does inside its callbacks in the tests below. The library's threads outlive a test.
struct HostScript {
  // Guards the members below, which the test sets while threads of the library log and read them.
  std::mutex mutex;
  std::thread::id test_thread;
  // Each line with the thread that logged it, from which the lines of a run's own thread are
  // picked out later.
  std::vector<std::pair<std::thread::id, std::string>> lines;
  std::string target;  // a line, whose `occurrence`-th appearance makes the host disconnect
  size_t occurrence = 0;
  size_t seen = 0;
  // Limits the host to one disconnect for each target, however often the line comes again.
  bool disconnected = false;
};
inline constinit Lazy<HostScript> SCRIPT;

// Lets a callback sit until `condition` holds, but never longer than `limit`.
template <class Condition>
void sit_until(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Running into the limit is not reported: the caller just goes on, and it is left to the case to
  // notice.
  while (!condition() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
}

// Whether the host hears no status beyond the first `count` for a while.
bool hears_nothing_beyond(size_t count) {
  // A true answer takes the full second, and a status told later than that goes unnoticed.
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (STATUSES->items().size() > count) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

size_t count_lines(std::string_view part) {
  const auto lines = LOG_LINES->items();
  return static_cast<size_t>(
      std::ranges::count_if(lines, [&](const std::string& line) { return contains(line, part); }));
}

void log_and_maybe_disconnect(const char* level, const char* message) {
  std::string line = std::string(level) + " " + message;
  LOG_LINES->add(line);
  HostScript& script = *SCRIPT;
  bool disconnect = false;
  {
    const std::lock_guard lock(script.mutex);
    const auto thread = std::this_thread::get_id();
    // The test's own thread leaves before anything is counted, so a line that it logs cannot use
    // up an occurrence of the target.
    if (thread == script.test_thread) return;
    script.lines.emplace_back(thread, line);
    disconnect =
        !script.disconnected && line == script.target && ++script.seen == script.occurrence;
    script.disconnected = script.disconnected || disconnect;
  }
  // Done after the lock is released: the disconnect logs too, and a line logged on this thread
  // comes back into this function, where locking the same mutex again would hang.
  if (disconnect) DisconnectGrpcClient();
}

// The host disconnects from inside its log callback on each line that a run logs in turn: the run
// then takes no further step, tells the host nothing and opens no beat stream.
TEST_F(Sync, ADisconnectOnAnyLineOfTheRunEndsItThere) {
  EXPECT_EQ(PushPackage("", "repo", "Recipe", "{}"), 1);
  EXPECT_EQ(PushFlow(nullptr, "repo", "cell.load", R"({"name":"load","steps":[]})"), 1);
  HostScript& script = *SCRIPT;
  script.test_thread = std::this_thread::get_id();
  SetSysMessageCallback(log_and_maybe_disconnect);
  // The first run opens the shared memory, which every later run finds open.
  EXPECT_THAT(synchronise(), ElementsAre("Synchronized"));
  // The run recorded next has to connect, register and start its services anew, as every run in
  // the loop below does.
  DisconnectGrpcClient();
  StopNotificationServer();

  static std::thread::id synchronising;
  SetRequestCallback([](const char* key, const char* value) {
    // "Synchronized" is told on the run's own thread, so this id separates the run's lines from
    // those of the heartbeat and other threads.
    if (std::string_view(value) == "Synchronized") synchronising = std::this_thread::get_id();
    if (std::string_view(key) == "status") STATUSES->add(value);
  });
  script.lines.clear();
  EXPECT_THAT(synchronise(), ElementsAre("Synchronized"));
  std::vector<std::string> run_lines;
  for (const auto& [thread, line] : script.lines) {
    if (thread == synchronising) run_lines.push_back(line);
  }
  // Makes sure that the list covers the run from its connection to its last line. With an empty
  // list the loop below would pass without a single disconnect.
  ASSERT_THAT(run_lines,
              IsSupersetOf({"INFO OK Fresh gRPC client initialized for memory map",
                            "INFO OK Notification endpoint registered: Recipe (attempt 1)",
                            "INFO OK Starting heartbeat monitor in background thread",
                            "INFO OK zoltiolib is synchronized with zolt server"}));
  test::capture_statuses();

  for (size_t at = 0; at < run_lines.size(); ++at) {
    const std::string& line = run_lines[at];
    DisconnectGrpcClient();
    StopNotificationServer();
    server_.grpc.forget_calls();
    // The log is not emptied between the turns, so the end of this run shows only as a count
    // higher than before.
    const size_t ended = count_lines("INFO Memory map request ended by a disconnect");
    {
      const std::lock_guard lock(script.mutex);
      script.target = line;
      // A run may log the same text more than once, so the target is the text together with its
      // how-manieth appearance. For the lines A, B, A and `at` = 2 this gives 2, the second A.
      script.occurrence = static_cast<size_t>(
          std::count(run_lines.begin(), run_lines.begin() + static_cast<ptrdiff_t>(at) + 1, line));
      script.seen = 0;
      script.disconnected = false;
    }
    const size_t heard = STATUSES->items().size();
    ASSERT_TRUE(request_memory_map_from_server(QUICK));
    EXPECT_TRUE(test::eventually([&] {
      return count_lines("INFO Memory map request ended by a disconnect") > ended;
    })) << line;
    EXPECT_EQ(STATUSES->items().size(), heard) << line;
    EXPECT_EQ(server_.grpc.count(Method::BeatStream), 0u) << line;
  }
  {
    const std::lock_guard lock(script.mutex);
    // Threads of the library may still log. No line equals an empty target, since each has at
    // least the space between level and message.
    script.target.clear();
  }
  test::capture_log();
  StopNotificationServer();
}

// The host starts over with `InitZolt` while each remote call of a run is under way. The run takes
// no step with what the start-over installed, and tells "Failed".
struct HeldCall {
  Method method;
  // The name that the start-over passes to InitZolt: "demo" keeps the link's project, "other"
  // changes it.
  const char* project;
};

class SyncStartedOver : public Sync {
 protected:
  SyncStartedOver() {
    EXPECT_EQ(InitZolt("demo"), 0);
    // Each run pushes the package and the flow again, which is what gives the cases a PushPackage
    // and a PushFlow call to hold.
    EXPECT_EQ(PushPackage("", "repo", "Recipe", "{}"), 1);
    EXPECT_EQ(PushFlow(nullptr, "repo", "cell.load", R"({"name":"load","steps":[]})"), 1);
  }
  ~SyncStartedOver() override { StopNotificationServer(); }

  // Holds the next call of `method` on `holder` until `InitZolt(project)` has begun.
  void start_over_during(standin::GrpcServer& holder, Method method, const char* project) {
    // Shared with the handler, which stays installed on the server and may still be running when
    // this function goes on.
    const auto release = std::make_shared<test::Latch>(1);
    // The held call succeeds in the end, so the run's "Failed" can come only from the start-over
    // and not from the answer.
    const Reply usual = method == Method::GetMemoryRegions ? one_region() : Reply::success();
    holder.handle_bytes(method, [release, usual](const std::string&) {
      release->wait();
      return usual;
    });
    server_.grpc.forget_calls();
    holder.forget_calls();
    const size_t heard = STATUSES->items().size();
    ASSERT_TRUE(request_memory_map_from_server(QUICK));
    ASSERT_TRUE(holder.wait_for_calls(method));
    std::thread starting_over([project] { EXPECT_EQ(InitZolt(project), 0); });
    // InitZolt ends the run before it waits for the held call. The answer is released only after
    // that, so it reaches a run that has already lost its link.
    EXPECT_TRUE(test::eventually([] { return !sync_in_progress(); }));
    release->count_down();
    starting_over.join();
    EXPECT_TRUE(test::eventually([&] { return STATUSES->items().size() > heard; }));
    const auto statuses = STATUSES->items();
    EXPECT_THAT(std::vector(statuses.begin() + static_cast<ptrdiff_t>(heard), statuses.end()),
                ElementsAre("Failed"))
        << standin::method_name(method) << " " << project;
    for (const standin::GrpcServer* server : {&server_.grpc, &holder}) {
      const auto calls = server->calls();
      auto held = std::ranges::find(calls, method, &standin::Call::method);
      // On the holder, the calls up to and including the held one were made before the start-over
      // and are skipped. Any other server must have had no call since forget_calls, so there the
      // check starts at the first.
      if (server == &holder) {
        ASSERT_NE(held, calls.end());
        ++held;
      } else {
        held = calls.begin();
      }
      for (; held != calls.end(); ++held) {
        ADD_FAILURE() << standin::method_name(method) << " " << project << ": the run went on with "
                      << standin::method_name(held->method);
      }
    }
    if (method == Method::GetMemoryRegions) {
      holder.answer(method, one_region());
    } else {
      holder.answer_as_usual(method);
    }
    DisconnectGrpcClient();
  }
};

TEST_F(SyncStartedOver, DuringEachRemoteCallTheRunStopsAndFails) {
  for (const HeldCall& row :
       {HeldCall{Method::PushPackage, "demo"}, HeldCall{Method::PushFlow, "other"},
        HeldCall{Method::GetMemoryRegions, "demo"}, HeldCall{Method::GetMemoryRegions, "other"},
        HeldCall{Method::GetEnums, "demo"}, HeldCall{Method::GetEnums, "other"},
        HeldCall{Method::RegisterNotificationEndpoint, "other"}}) {
    // The row before may have left "other" as the project, so each row starts again from a link
    // for "demo".
    EXPECT_EQ(InitZolt("demo"), 0);
    start_over_during(server_.grpc, row.method, row.project);
    StopNotificationServer();
  }
}

TEST_F(SyncStartedOver, WithASecondServerNothingComesFromTheOther) {
  standin::GrpcServer second(0);
  second.answer(Method::GetMemoryRegions, one_region());
  // Points the run at `second`, while the InitZolt inside the helper connects the default address.
  // The project stays "demo", so only the server differs between the old link and the new one.
  SetHost(second.address().c_str());
  start_over_during(second, Method::GetMemoryRegions, "demo");
  SetHost(DEFAULT_SERVER_ADDRESS);
}

// The heartbeat decides "Shutdown" while the host is busy in a callback, and the host disconnects
// meanwhile: what was decided for the link that the disconnect ended is not told.
enum class OnShutdown { Disconnect, Reconnect };
struct Busy {
  standin::GrpcServer* server = nullptr;
  // Atomic like the members below, because the test's thread and the callback's thread both use
  // them.
  std::atomic<OnShutdown> action{OnShutdown::Disconnect};
  std::atomic<int> shutdowns_handled{0};
  std::atomic<bool> go{false};
  std::atomic<bool> disconnected{false};
  // How many statuses the host had heard when its disconnect returned. Any beyond these were told
  // after it.
  std::atomic<size_t> heard_at_disconnect{0};
};
inline constinit Lazy<Busy> BUSY;

void slow_shutdown_handler(const char* key, const char* value) {
  if (std::string_view(key) != "status") return;
  STATUSES->add(value);
  if (std::string_view(value) != "Shutdown") return;
  Busy& busy = *BUSY;
  // The first "Shutdown" sees 0 and goes on. A second one returns here under Disconnect, but under
  // Reconnect it runs through the whole handler again, which the case notices because the count is
  // then no longer 1.
  if (busy.shutdowns_handled++ > 0 && busy.action == OnShutdown::Disconnect) return;
  // The reader's failed stream told this one; the watchdog decides its own a few seconds on, and
  // then waits for this callback to end.
  sit_until([] { return count_lines("setting status to Shutdown") > 0; }, 10s);
  // The line is logged before the status is told, so this gives the watchdog time to reach its
  // wait for this callback.
  std::this_thread::sleep_for(200ms);
  DisconnectGrpcClient();
  // Stored before `disconnected` is set, since the test reads the number as soon as it sees that
  // flag.
  busy.heard_at_disconnect = STATUSES->items().size();
  busy.disconnected = true;
  if (busy.action == OnShutdown::Reconnect) {
    busy.server->answer_as_usual(Method::BeatStream);
    EXPECT_TRUE(request_memory_map_from_server(QUICK));
  }
}

TEST_F(Sync, AShutdownDecidedBeforeADisconnectIsNotTold) {
  for (const OnShutdown action : {OnShutdown::Disconnect, OnShutdown::Reconnect}) {
    Busy& busy = *BUSY;
    busy.server = &server_.grpc;
    busy.action = action;
    busy.shutdowns_handled = 0;
    busy.disconnected = false;
    // The second round needs empty recorders: with the first round's "Shutdown" line still in the
    // log, the handler would find its condition met at once and disconnect too early.
    LOG_LINES->take();
    STATUSES->take();
    server_.grpc.answer(Method::BeatStream, Reply::status(14, "down"));
    SetRequestCallback(slow_shutdown_handler);
    ASSERT_TRUE(request_memory_map_from_server(QUICK));
    ASSERT_TRUE(test::eventually([&] { return busy.disconnected.load(); }));
    const size_t heard = busy.heard_at_disconnect;
    if (action == OnShutdown::Disconnect) {
      EXPECT_TRUE(hears_nothing_beyond(heard));
    } else {
      // The new link's run is heard, and its heartbeat beats.
      EXPECT_EQ(STATUSES->wait_for_count(heard + 1).back(), "Synchronized");
      EXPECT_TRUE(server_.grpc.wait_for_open(Method::BeatStream));
      EXPECT_TRUE(hears_nothing_beyond(heard + 1));
      EXPECT_EQ(busy.shutdowns_handled, 1) << "the host reconnected more than once";
    }
    DisconnectGrpcClient();
  }
  test::capture_statuses();
}

void slow_synchronized_handler(const char* key, const char* value) {
  if (std::string_view(key) != "status") return;
  STATUSES->add(value);
  if (std::string_view(value) != "Synchronized") return;
  // The heartbeat's reader decides "Shutdown" and waits for this callback to end.
  sit_until([] { return count_lines(" Failed to start beat stream") > 0; }, 10s);
  std::this_thread::sleep_for(200ms);
  // Tells the test's thread to disconnect while this callback is still running. The wait below has
  // a limit, so the callback returns even if the disconnect takes longer.
  BUSY->go = true;
  sit_until([] { return BUSY->disconnected.load(); }, 2s);
}

TEST_F(Sync, ADisconnectWhileTheHostHearsSynchronizedEndsTheHeartbeatsWord) {
  Busy& busy = *BUSY;
  busy.go = false;
  busy.disconnected = false;
  server_.grpc.answer(Method::BeatStream, Reply::status(14, "down"));
  SetRequestCallback(slow_synchronized_handler);
  ASSERT_TRUE(request_memory_map_from_server(QUICK));
  ASSERT_TRUE(test::eventually([&] { return busy.go.load(); }));
  DisconnectGrpcClient();
  const size_t heard = STATUSES->items().size();
  busy.disconnected = true;
  EXPECT_TRUE(hears_nothing_beyond(heard));
  EXPECT_THAT(STATUSES->items(), ElementsAre("Synchronized"));
  test::capture_statuses();
}

// Another thread of the host is inside its request callback when the status stream has "Executed"
// to tell, and disconnects there. The stream's link is gone, so the host is not told, and an
// "Executed" that was not told does not count as told.
void holding_handler(const char* key, const char* value) {
  // "hold" is the cue that this test sends itself. Any other value is recorded if it is a status
  // and returns at once, without sitting in the callback.
  if (std::string_view(value) != "hold") {
    if (std::string_view(key) == "status") STATUSES->add(value);
    return;
  }
  BUSY->go = true;
  sit_until([] { return count_lines("INFO OK Status update received: Executed") > 0; }, 10s);
  std::this_thread::sleep_for(200ms);
  DisconnectGrpcClient();
  BUSY->disconnected = true;
}

TEST_F(Sync, AnExecutedThatADisconnectOvertookIsNotTold) {
  Busy& busy = *BUSY;
  busy.go = false;
  busy.disconnected = false;
  SetRequestCallback(holding_handler);
  // Goes through the library's own way of calling the host, so that the "Executed" of the status
  // stream has to wait behind it.
  std::thread holding([] { callbacks::invoke_request_callback("status", "hold"); });
  ASSERT_TRUE(test::eventually([&] { return busy.go.load(); }));
  EXPECT_EQ(Execute("press", ""), 1);
  holding.join();
  EXPECT_TRUE(hears_nothing_beyond(0));
  // Had the flag been set for a word that the host never heard, the "Executed" expected below
  // would be held back as a repeat.
  EXPECT_FALSE(grpc_client::EXECUTED_CALLBACK_FIRED.get());

  // Without a `SetHost`, which would let a second "Executed" through anyway.
  EXPECT_EQ(InitZolt("press"), 0);
  EXPECT_EQ(Execute("press", ""), 1);
  EXPECT_TRUE(STATUSES->wait_for("Executed"));
  test::capture_statuses();
}

// A `SetHost` while a run waits for the server changes nothing of that run: it registers and opens
// its beat stream where it began.
TEST_F(Sync, ASetHostDuringARunLeavesItOnItsServer) {
  EXPECT_EQ(PushPackage("", "repo", "Recipe", "{}"), 1);
  standin::GrpcServer second(0);
  const auto release = std::make_shared<test::Latch>(1);
  server_.grpc.handle_bytes(Method::GetEnums, [release](const std::string&) {
    release->wait();
    return Reply::success();
  });
  const size_t heard = STATUSES->items().size();
  ASSERT_TRUE(request_memory_map_from_server(QUICK));
  // The SetHost has to wait for this call, which shows that the run is already under way on the
  // first server.
  ASSERT_TRUE(server_.grpc.wait_for_calls(Method::GetEnums));
  SetHost(second.address().c_str());
  release->count_down();
  EXPECT_TRUE(test::eventually([&] { return STATUSES->items().size() > heard; }));
  EXPECT_EQ(STATUSES->items().back(), "Synchronized");
  EXPECT_TRUE(server_.grpc.wait_for_open(Method::BeatStream));
  EXPECT_EQ(server_.grpc.count(Method::RegisterNotificationEndpoint), 1u);
  EXPECT_EQ(second.count(Method::RegisterNotificationEndpoint), 0u);
  EXPECT_EQ(second.count(Method::BeatStream), 0u);
  DisconnectGrpcClient();
  StopNotificationServer();
  SetHost(DEFAULT_SERVER_ADDRESS);
}

// A run synchronised with the server of `SetHost`'s address; then `InitZolt` connects the default
// address, another server. The heartbeat stays with the run's server, and tells the host when that
// one goes.
TEST_F(Sync, AnInitZoltElsewhereLeavesTheHeartbeatWithTheRunsServer) {
  standin::GrpcServer own(0);
  own.answer(Method::GetMemoryRegions, one_region());
  ASSERT_EQ(SetHost(own.address().c_str()), 1);
  EXPECT_THAT(synchronise(), ElementsAre("Synchronized"));
  ASSERT_TRUE(own.wait_for_open(Method::BeatStream));
  EXPECT_EQ(InitZolt("press"), 0);
  // The library's client now speaks to the default server, so a heartbeat that followed the client
  // would show up there as a beat stream.
  EXPECT_TRUE(grpc_client::GRPC_CLIENT.get()->speaks_to(
      *grpc_client::Endpoint::parse(DEFAULT_SERVER_ADDRESS)));

  own.stop();
  EXPECT_TRUE(STATUSES->wait_for("Shutdown"));
  EXPECT_EQ(server_.grpc.count(Method::BeatStream), 0u);
  // The heartbeat outlives the "Shutdown" that it told: once its server is back, it opens a new
  // beat stream there without another run.
  own.start();
  EXPECT_TRUE(own.wait_for_open(Method::BeatStream));
  EXPECT_EQ(server_.grpc.count(Method::BeatStream), 0u);
  DisconnectGrpcClient();
  StopNotificationServer();
  SetHost(DEFAULT_SERVER_ADDRESS);
}

// A run whose new connection fails leaves the client that the library had: what goes over it,
// such as an audit record, still reaches the server.
TEST_F(Sync, ARunThatCannotConnectKeepsTheClientItHad) {
  EXPECT_EQ(InitZolt("press"), 0);
  ASSERT_EQ(SetHost("127.0.0.1:9"), 1);
  EXPECT_THAT(synchronise(), ElementsAre("Failed"));
  EXPECT_TRUE(grpc_client::GRPC_CLIENT.get());
  // The call returns false, but it still sends an audit record, and the record's arrival shows
  // that the earlier client is in use.
  EXPECT_FALSE(SessionReassignControlState(2));
  EXPECT_TRUE(server_.grpc.wait_for_calls(Method::RecordAuditLog));
  EXPECT_THAT(LOG_LINES->items(), Not(Contains(HasSubstr("audit records lost"))));
  SetHost(DEFAULT_SERVER_ADDRESS);
}

// The host starts over from inside its log callback while `SetHost` logs: the project of that
// start-over stays the link's.
TEST_F(Sync, AnInitZoltWhileSetHostLogsKeepsItsProject) {
  EXPECT_EQ(InitZolt("demo"), 0);
  SetSysMessageCallback([](const char* level, const char* message) {
    LOG_LINES->add(std::string(level) + " " + message);
    static std::atomic<bool> started_over{false};
    // The exchange lets only the first version line start over, so such a line logged from within
    // InitZolt would not call it again.
    if (contains(message, "zoltiolib.dll version") && !started_over.exchange(true)) {
      EXPECT_EQ(InitZolt("other"), 0);
    }
  });
  SetHost(DEFAULT_SERVER_ADDRESS);
  test::capture_log();
  EXPECT_EQ(grpc_client::PROJECT_NAME.get(), "other");
}

// A load that stores nothing tells "Failed" of its own; a disconnect from one of its lines
// silences that as well as the run's last word.
TEST_F(Sync, ADisconnectOnALineOfAFailedLoadSilencesIt) {
  // With this answer an undisturbed run tells "Failed" twice, and after the disconnect neither may
  // be heard.
  server_.grpc.answer_as_usual(Method::GetMemoryRegions);
  HostScript& script = *SCRIPT;
  {
    // The script is shared with the other cases of the process, so every member is set anew before
    // the callback is installed.
    const std::lock_guard lock(script.mutex);
    script.test_thread = std::this_thread::get_id();
    script.lines.clear();
    script.target = "WARNING ⚠ WARNING: Server returned EMPTY memory map!";
    script.occurrence = 1;
    script.seen = 0;
    script.disconnected = false;
  }
  SetSysMessageCallback(log_and_maybe_disconnect);
  const size_t heard = STATUSES->items().size();
  ASSERT_TRUE(request_memory_map_from_server(QUICK));
  EXPECT_TRUE(wait_for_log("INFO Memory map request ended by a disconnect"));
  EXPECT_TRUE(hears_nothing_beyond(heard));
  {
    const std::lock_guard lock(script.mutex);
    script.target.clear();
  }
  test::capture_log();
}

TEST(SyncWithoutServer, AnUnreachableHostOrMissingMemoryFails) {
  test::capture_log();
  test::capture_statuses();
  // Init stores the address without trying it, so it returns 1 and the failure shows only in the
  // run.
  EXPECT_EQ(Init("127.0.0.1:9", ""), 1);
  EXPECT_TRUE(request_memory_map_from_server(QUICK));
  EXPECT_TRUE(STATUSES->wait_for("Failed"));
  EXPECT_TRUE(wait_for_log(
      "ERROR Executed Failed Reason: gRPC client init failed - failed to connect to gRPC server "));
  EXPECT_TRUE(wait_for_log("(server=http://127.0.0.1:9, repo=)"));

  // This server answers calls, but the case makes no shared memory, so the second run gets past
  // its connection and fails where it opens the map.
  standin::GrpcServer server;
  EXPECT_EQ(Init("", ""), 1);
  // The first run may still be ending when its "Failed" is heard. A request made then would be
  // skipped as a duplicate and still return true.
  EXPECT_TRUE(test::eventually([] { return !sync_in_progress(); }));
  EXPECT_TRUE(request_memory_map_from_server(QUICK));
  EXPECT_TRUE(wait_for_log("ERROR Executed Failed Reason: shared memory map open failed - "));
  EXPECT_THAT(STATUSES->wait_for_count(2), ElementsAre("Failed", "Failed"));
  DisconnectGrpcClient();
}

}  // namespace
}  // namespace zolt::lifecycle
