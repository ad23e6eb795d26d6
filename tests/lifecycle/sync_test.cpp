#include "lifecycle/sync.h"

#include <gmock/gmock.h>

#include "base/folders.h"
#include "grpc_client/link.h"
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

constexpr SyncSchedule QUICK{.connect_pause = 1ms,
                             .before_reconnect = 1ms,
                             .after_reconnect = 1ms,
                             .after_server_start = 1ms,
                             .after_failed_registration = 1ms};

Reply one_region() {
  GetMemoryRegionsResponse answer;
  answer.set_success(true);
  MemoryRegionInfo& region = *answer.add_regions();
  region.set_key("Line1.Speed");
  region.set_length(4);
  region.set_datatype(11);
  return Reply::of(answer);
}

void write_env(const std::string& project, std::string_view file, std::string_view text) {
  const Path path = zolt_folder(test::home()) / "env" / project / file;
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
  ~Sync() override { DisconnectGrpcClient(); }

  // Runs the synchronisation and waits for its last word.
  std::vector<std::string> synchronise(SyncSchedule schedule = QUICK) {
    const size_t before = STATUSES->items().size();
    EXPECT_TRUE(request_memory_map_from_server(schedule));
    EXPECT_TRUE(test::eventually([] { return !sync_in_progress(); }));
    auto statuses = STATUSES->items();
    statuses.erase(statuses.begin(), statuses.begin() + static_cast<ptrdiff_t>(before));
    return statuses;
  }

  standin::Server server_;
};

TEST_F(Sync, TheWholeStartUpEndsSynchronizedWithEveryServiceRunning) {
  write_env("press", "project.env", "ZOLTIOLIB_PORT=50011\nHSMS_ENV=hsms.env\n");
  write_env("press", "hsms.env", "BROADCAST_HOST=127.0.0.1:50000\n");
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
  change.set_key("Line1.Speed");
  change.set_pkg_name("Recipe.Run");
  change.set_value("7");
  EXPECT_TRUE(standin::notify_memory_change("http://127.0.0.1:50011", change));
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
  EXPECT_THAT(synchronise(), ElementsAre("Failed", "Failed"));
  EXPECT_THAT(LOG_LINES->items(),
              Contains("ERROR Executed Failed Reason: process_memory_regions failed - Memory "
                       "error: Failed to add any memory regions from server"));
  EXPECT_THAT(LOG_LINES->items(), Not(Contains(HasSubstr("Notification server started"))));
  EXPECT_EQ(server_.grpc.count(Method::BeatStream), 0u);
}

TEST_F(Sync, RegionsAreAskedForThreeTimesOnFreshConnections) {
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
    found = std::find(found, lines.end(), line);
    EXPECT_NE(found, lines.end()) << line;
  }

  server_.grpc.answer_once(Method::GetMemoryRegions, Reply::refusal("busy"));
  server_.grpc.answer(Method::GetMemoryRegions, one_region());
  EXPECT_THAT(synchronise(), ElementsAre("Synchronized"));
}

TEST_F(Sync, ASecondRequestWhileOneRunsIsSkipped) {
  server_.grpc.answer_once(Method::GetMemoryRegions, Reply::silence());
  ASSERT_TRUE(request_memory_map_from_server(QUICK));
  ASSERT_TRUE(server_.grpc.wait_for_open(Method::GetMemoryRegions));
  EXPECT_TRUE(request_memory_map_from_server(QUICK));
  EXPECT_THAT(
      LOG_LINES->items(),
      Contains("WARNING Memory map request is already in progress, skipping duplicate call"));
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
  first_answer.count_down();
  disconnecting.join();
  ASSERT_TRUE(request_memory_map_from_server(QUICK));
  EXPECT_TRUE(wait_for_log("INFO Memory map request ended by a disconnect"));

  ASSERT_EQ(enum_calls.wait_for_count(2).size(), 2u);
  EXPECT_TRUE(sync_in_progress());
  EXPECT_TRUE(request_memory_map_from_server(QUICK));
  EXPECT_TRUE(wait_for_log("WARNING Memory map request is already in progress"));
  second_answer.count_down();
  EXPECT_TRUE(test::eventually([] { return !sync_in_progress(); }));
  EXPECT_THAT(STATUSES->items(), ElementsAre("Synchronized"));
  EXPECT_THAT(LOG_LINES->items(),
              Contains(HasSubstr("OK Fresh gRPC client initialized for memory map")).Times(2));
  EXPECT_THAT(LOG_LINES->items(), Contains(HasSubstr("Notification server started on")).Times(1));
  EXPECT_THAT(LOG_LINES->items(), Not(Contains(HasSubstr("Executed Failed Reason"))));
}

TEST_F(Sync, RegistrationAndHsmsNeverStopTheRun) {
  EXPECT_EQ(PushPackage("", "repo", "Recipe", "{}"), 1);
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

TEST(SyncWithoutServer, AnUnreachableHostOrMissingMemoryFails) {
  test::capture_log();
  test::capture_statuses();
  EXPECT_EQ(Init("127.0.0.1:9", ""), 1);
  EXPECT_TRUE(request_memory_map_from_server(QUICK));
  EXPECT_TRUE(STATUSES->wait_for("Failed"));
  EXPECT_TRUE(wait_for_log(
      "ERROR Executed Failed Reason: gRPC client init failed - failed to connect to gRPC server "));
  EXPECT_TRUE(wait_for_log("(server=http://127.0.0.1:9, repo=)"));

  standin::GrpcServer server;
  EXPECT_EQ(Init("", ""), 1);
  EXPECT_TRUE(test::eventually([] { return !sync_in_progress(); }));
  EXPECT_TRUE(request_memory_map_from_server(QUICK));
  EXPECT_TRUE(wait_for_log("ERROR Executed Failed Reason: shared memory map open failed - "));
  EXPECT_THAT(STATUSES->wait_for_count(2), ElementsAre("Failed", "Failed"));
  DisconnectGrpcClient();
}

}  // namespace
}  // namespace zolt::lifecycle
