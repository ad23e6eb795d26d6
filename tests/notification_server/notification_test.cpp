#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "base/folders.h"
#include "callbacks/callbacks.h"
#include "grpc_client/link.h"
#include "platform/file.h"
#include "standin/grpc_server.h"
#include "support/host_log.h"
#include "support/process_counts.h"
#include "support/temporary_home.h"

namespace zolt::notification_server {
namespace {

using standin::CallFailure;
using standin::Method;
using standin::Reply;
using test::LOG_LINES;
using test::wait_for_log;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

constexpr uint16_t PORT = 50001;
const std::string ENDPOINT = "http://127.0.0.1:50001";

// The six texts of each set request, joined by '|'.
inline constinit Lazy<test::Recorder<std::string>> SET_REQUESTS;

void record_set_request(const char* group, const char* message, const char* value,
                        const char* package, const char* method, const char* property) {
  SET_REQUESTS->add(
      fmt::format("{}|{}|{}|{}|{}|{}", group, message, value, package, method, property));
}

MemoryChangeNotification change(std::string key, std::string pkg_name, std::string property = "") {
  MemoryChangeNotification notification;
  notification.set_key(std::move(key));
  notification.set_pkg_name(std::move(pkg_name));
  notification.set_property(std::move(property));
  notification.set_value("42");
  notification.set_source("server");
  return notification;
}

int call_code(uint16_t port, std::string_view method, const std::string& request = "") {
  const auto answer = standin::call_library(fmt::format("127.0.0.1:{}", port), method, request);
  return answer ? 0 : answer.error().code;
}

// A method that the service lacks is answered "unimplemented" once the port is bound.
[[nodiscard]] bool serving(uint16_t port) {
  return test::eventually([&] { return call_code(port, "Nothing") == 12; });
}

class Notifications : public testing::Test {
 protected:
  Notifications() {
    test::capture_log();
    SetRequestSetCallback(record_set_request);
    EXPECT_EQ(StartNotificationServer(PORT), 0);
    EXPECT_TRUE(serving(PORT));
  }
  ~Notifications() override { StopNotificationServer(); }
};

TEST_F(Notifications, AWellFormedChangeReachesTheHost) {
  const auto answer =
      standin::notify_memory_change(ENDPOINT, change("Line1.Speed", "Recipe.Run", "p"));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->success());
  EXPECT_EQ(answer->message(), "OK");
  EXPECT_THAT(SET_REQUESTS->items(), ElementsAre("Line1|Speed|42|Recipe|Run|p"));
  EXPECT_THAT(LOG_LINES->items(), Contains("INFO  Recipe.Run update 42 from Line1.Speed(p)"));

  for (const auto& [key, expected] : {std::pair{"a.b.c", "a|b.c"}, {".x", "|x"}, {"x.", "x|"}}) {
    SET_REQUESTS->take();
    ASSERT_TRUE(standin::notify_memory_change(ENDPOINT, change(key, ".")));
    EXPECT_THAT(SET_REQUESTS->items(), ElementsAre(std::string(expected) + "|42|||")) << key;
  }
}

TEST_F(Notifications, AMalformedChangeIsDroppedButAnsweredOk) {
  for (const auto& [key, pkg_name] :
       {std::pair{"Speed", "Recipe.Run"}, {"Line1.Speed", "Recipe"}, {"Line1.Speed", "R.Run.X"}}) {
    const auto answer = standin::notify_memory_change(ENDPOINT, change(key, pkg_name));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->message(), "OK");
    EXPECT_THAT(
        LOG_LINES->items(),
        Contains(fmt::format("ERROR Invalid key format: {}. Expected 'group.message'", key)));
  }
  EXPECT_THAT(SET_REQUESTS->items(), IsEmpty());
}

TEST_F(Notifications, AChangeMustHoldTheMethodsRequiredKeys) {
  EXPECT_EQ(PushPackage("", "repo", "Recipe", "{}"), 1);
  EXPECT_EQ(PushComment("Recipe", "Run", "key: lot, step"), 1);

  ASSERT_TRUE(standin::notify_memory_change(ENDPOINT, change("L.S", "Recipe.Run", "lot=7")));
  ASSERT_TRUE(standin::notify_memory_change(ENDPOINT, change("L.S", "Recipe.Run", "")));
  EXPECT_THAT(
      LOG_LINES->items(),
      Contains(R"(INFO SET skipped: Recipe.Run missing required keys ["lot", "step"])").Times(2));
  EXPECT_THAT(SET_REQUESTS->items(), IsEmpty());

  ASSERT_TRUE(standin::notify_memory_change(ENDPOINT, change("L.S", "Recipe.Run", "slot=3 step")));
  ASSERT_TRUE(standin::notify_memory_change(ENDPOINT, change("L.S", "Recipe.Other", "")));
  EXPECT_THAT(SET_REQUESTS->items(),
              ElementsAre("L|S|42|Recipe|Run|slot=3 step", "L|S|42|Recipe|Other|"));
}

TEST_F(Notifications, BadCallsGetTheServiceOwnStatuses) {
  const std::string endpoint = "127.0.0.1:50001";
  const auto failure = [&](std::string_view method, const std::string& request) {
    const auto answer = standin::call_library(endpoint, method, request);
    return answer ? CallFailure{0, ""} : answer.error();
  };
  const auto register_failure = failure("RegisterNotificationEndpoint", "");
  EXPECT_EQ(register_failure.code, 12);
  EXPECT_EQ(register_failure.text, "This RPC should be called on zolt server, not zoltiolib");
  EXPECT_EQ(call_code(PORT, "notifymemorychange"), 12);

  const auto undecodable = failure("NotifyMemoryChange", "\x1a\x01\xff");
  EXPECT_EQ(undecodable.code, 13);
  EXPECT_EQ(undecodable.text,
            "failed to decode Protobuf message: MemoryChangeNotification.key: invalid string "
            "value: data is not UTF-8 encoded");

  // One tag byte and four of length before the text.
  constexpr size_t LIMIT = 4194304;
  MemoryChangeNotification largest = change("a.b", "c.d");
  largest.clear_source();
  largest.set_source(std::string(LIMIT - largest.ByteSizeLong() - 5, 'x'));
  ASSERT_EQ(largest.ByteSizeLong(), LIMIT);
  EXPECT_EQ(failure("NotifyMemoryChange", largest.SerializeAsString()).code, 0);
  largest.mutable_source()->push_back('x');
  const auto oversized = failure("NotifyMemoryChange", largest.SerializeAsString());
  EXPECT_EQ(oversized.code, 11);
  EXPECT_EQ(oversized.text,
            "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 "
            "bytes");
}

// gRPC refuses a compressed request before the service sees it.
TEST_F(Notifications, ACompressedRequestIsRefused) {
  grpc::GenericStub stub(
      grpc::CreateChannel("127.0.0.1:50001", grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  const grpc::Slice bytes(change("a.b", "c.d").SerializeAsString());
  grpc::CompletionQueue queue;
  const auto call =
      stub.PrepareUnaryCall(&context, "/zolt.ZoltiolibNotificationService/NotifyMemoryChange",
                            grpc::ByteBuffer(&bytes, 1), &queue);
  grpc::ByteBuffer answer;
  grpc::Status status;
  call->StartCall();
  call->Finish(&answer, &status, &queue);
  void* tag = nullptr;
  bool ok = false;
  ASSERT_TRUE(queue.Next(&tag, &ok));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << status.error_message();
  EXPECT_THAT(SET_REQUESTS->items(), IsEmpty());
}

TEST(NotificationServer, OneServerRunsAtATimeAndAStopFreesThePortAtOnce) {
  test::capture_log();
  EXPECT_EQ(StopNotificationServer(), 0);
  EXPECT_THAT(LOG_LINES->items(), IsEmpty());

  EXPECT_EQ(StartNotificationServer(PORT), 0);
  EXPECT_EQ(StartNotificationServer(PORT), 0);
  EXPECT_TRUE(wait_for_log("WARNING Notification server is already running"));
  EXPECT_TRUE(serving(PORT));
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(StopNotificationServer(), 0);
    EXPECT_EQ(StartNotificationServer(PORT), 0);
    EXPECT_TRUE(serving(PORT));
  }
  EXPECT_EQ(StopNotificationServer(), 0);
  EXPECT_EQ(StartNotificationServer(PORT + 1), 0);
  EXPECT_TRUE(serving(PORT + 1));
  EXPECT_EQ(call_code(PORT, "Nothing"), 14);
  EXPECT_THAT(LOG_LINES->items(), Contains("INFO OK Notification server stopped").Times(4));
  EXPECT_THAT(LOG_LINES->items(),
              Contains("INFO OK Starting notification server on 127.0.0.1:50002"));
  StopNotificationServer();
}

// Starts and stops as fast as a host can make them. The log stays off, to keep the pace.
TEST(NotificationServer, StartsAndStopsAtAnyPaceKeepThreadsBoundedAndTheLastStartServes) {
  constexpr int PAIRS = 3000;
  // gRPC's own threads, which it keeps, are there after the first server.
  SetRequestSetCallback(record_set_request);
  ASSERT_EQ(StartNotificationServer(PORT), 0);
  ASSERT_TRUE(serving(PORT));
  ASSERT_EQ(StopNotificationServer(), 0);
  const size_t before = test::running_threads();
  // Far fewer than one a start: the keeper, a server's own, and what gRPC adds under load.
  const size_t bound = before + 64;

  size_t most = 0;
  for (int pair = 0; pair < PAIRS; ++pair) {
    EXPECT_EQ(StartNotificationServer(PORT), 0);
    EXPECT_EQ(StopNotificationServer(), 0);
    if (pair % 100 == 0) most = std::max(most, test::running_threads());
  }
  most = std::max(most, test::running_threads());
  EXPECT_LE(most, bound);

  EXPECT_EQ(StartNotificationServer(PORT), 0);
  EXPECT_LE(test::running_threads(), bound);
  // The last start serves, once the one server before it has closed its port: until then that
  // one may still answer, and passes nothing on.
  ASSERT_TRUE(serving(PORT));
  auto answer = standin::notify_memory_change(ENDPOINT, change("Line1.Speed", "Recipe.Run"));
  EXPECT_TRUE(test::eventually([&] {
    if (!answer)
      answer = standin::notify_memory_change(ENDPOINT, change("Line1.Speed", "Recipe.Run"));
    return answer.has_value();
  }));
  ASSERT_TRUE(answer) << answer.error().code << " " << answer.error().text;
  EXPECT_THAT(SET_REQUESTS->items(), ElementsAre("Line1|Speed|42|Recipe|Run|"));
  EXPECT_LE(test::running_threads(), bound);
  StopNotificationServer();
  // The keeper's thread and the server's end with the stop.
  EXPECT_TRUE(test::eventually([&] { return test::running_threads() <= before; }));
}

TEST(NotificationServer, ATakenPortIsReportedAndTheNextStartTriesAgain) {
  test::capture_log();
  std::optional<standin::GrpcServer> other(std::in_place, PORT);
  EXPECT_EQ(StartNotificationServer(PORT), 0);
  EXPECT_TRUE(wait_for_log("ERROR  Notification server failed: transport error"));
  other.reset();
  EXPECT_EQ(StartNotificationServer(PORT), 0);
  EXPECT_TRUE(serving(PORT));
  EXPECT_THAT(LOG_LINES->items(), Not(Contains(HasSubstr("already running"))));
  EXPECT_THAT(LOG_LINES->items(),
              Contains("INFO OK Starting notification server on 127.0.0.1:50001").Times(2));
  StopNotificationServer();
}

// The host takes its time over the change whose value is "1".
inline constinit Lazy<test::Latch> FIRST_CHANGE_TAKEN([] { return test::Latch(1); });

void slow_set_request(const char* group, const char* message, const char* value,
                      const char* package, const char* method, const char* property) {
  record_set_request(group, message, value, package, method, property);
  if (std::string_view(value) == "1") FIRST_CHANGE_TAKEN->wait();
}

MemoryChangeNotification numbered(int number) {
  MemoryChangeNotification notification = change("Line1.Speed", "Recipe.Run");
  notification.set_value(std::to_string(number));
  return notification;
}

// The answer of a change that the stop kept from the host: refused by the stop, or cancelled by the
// closing port before the service saw it.
template <class Answer>
void expect_kept_from_the_host(const Answer& answer) {
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error().code,
              testing::AnyOf(grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::CANCELLED));
}

// A new server on the port means that the old one has let go of every call: by then the host has
// been told of the change "1" alone.
void expect_only_the_first_change_told() {
  EXPECT_EQ(StartNotificationServer(PORT), 0);
  EXPECT_TRUE(serving(PORT));
  EXPECT_THAT(SET_REQUESTS->items(), ElementsAre("Line1|Speed|1|Recipe|Run|"));
  StopNotificationServer();
}

// While the host is busy with a change, one sender gives up and another comes, and the server is
// stopped: only the change that the host was being told of counts, and only its sender hears OK.
TEST(NotificationServer, NoChangeReachesTheHostAfterItsSenderGaveUpOrTheServerStopped) {
  test::capture_log();
  SetRequestSetCallback(slow_set_request);
  ASSERT_EQ(StartNotificationServer(PORT), 0);
  ASSERT_TRUE(serving(PORT));

  auto first = std::async(std::launch::async,
                          [] { return standin::notify_memory_change(ENDPOINT, numbered(1)); });
  ASSERT_EQ(SET_REQUESTS->wait_for_count(1).size(), 1u);
  // The third has long been waiting when the second gives up.
  auto third = std::async(std::launch::async,
                          [] { return standin::notify_memory_change(ENDPOINT, numbered(3)); });
  const auto expired =
      standin::notify_memory_change(ENDPOINT, numbered(2), std::chrono::milliseconds(300));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().code, grpc::StatusCode::DEADLINE_EXCEEDED);

  EXPECT_EQ(StopNotificationServer(), 0);
  FIRST_CHANGE_TAKEN->count_down();
  const auto applied = first.get();
  ASSERT_TRUE(applied) << applied.error().code << " " << applied.error().text;
  EXPECT_EQ(applied->message(), "OK");
  expect_kept_from_the_host(third.get());
  expect_only_the_first_change_told();
}

// Another thread is inside the set-request callback, so the change waits for the slot; the stop
// that comes meanwhile is seen once the change has the slot, and the host never hears of it.
TEST(NotificationServer, AChangeThatWaitedForTheCallbackWhileTheServerStoppedReachesNoHost) {
  test::capture_log();
  SetRequestSetCallback(slow_set_request);
  ASSERT_EQ(StartNotificationServer(PORT), 0);
  ASSERT_TRUE(serving(PORT));

  std::thread local_write(
      [] { callbacks::invoke_request_set_callback("Line1", "Speed", "1", "Recipe", "Run", ""); });
  ASSERT_EQ(SET_REQUESTS->wait_for_count(1).size(), 1u);
  auto waiting = std::async(std::launch::async,
                            [] { return standin::notify_memory_change(ENDPOINT, numbered(5)); });
  // The change has passed every check that comes before the slot.
  ASSERT_TRUE(wait_for_log("INFO  Recipe.Run update 5 from Line1.Speed()"));
  EXPECT_EQ(StopNotificationServer(), 0);
  FIRST_CHANGE_TAKEN->count_down();
  local_write.join();

  expect_kept_from_the_host(waiting.get());
  expect_only_the_first_change_told();
}

// The host restarts the server from inside the change it is being told of. The server closes its
// port only once that callback has returned, and the start it made binds after that.
void restarting_set_request(const char* group, const char* message, const char* value,
                            const char* package, const char* method, const char* property) {
  record_set_request(group, message, value, package, method, property);
  if (std::string_view(value) == "1") {
    StopNotificationServer();
    StartNotificationServer(PORT);
  }
}

TEST(NotificationServer, ARestartFromInsideTheSetRequestCallbackServesTheNextChange) {
  test::capture_log();
  SetRequestSetCallback(restarting_set_request);
  ASSERT_EQ(StartNotificationServer(PORT), 0);
  ASSERT_TRUE(serving(PORT));
  const auto first = standin::notify_memory_change(ENDPOINT, numbered(1));
  ASSERT_TRUE(first) << first.error().code << " " << first.error().text;
  ASSERT_TRUE(test::eventually(
      [] { return standin::notify_memory_change(ENDPOINT, numbered(2)).has_value(); }));
  EXPECT_THAT(SET_REQUESTS->items(),
              ElementsAre("Line1|Speed|1|Recipe|Run|", "Line1|Speed|2|Recipe|Run|"));
  EXPECT_THAT(LOG_LINES->items(),
              Contains("INFO OK Starting notification server on 127.0.0.1:50001").Times(2));
  StopNotificationServer();
}

class Registration : public testing::Test {
 protected:
  Registration() {
    test::capture_log();
    SetHost(server_.address().c_str());
  }
  ~Registration() override { DisconnectGrpcClient(); }

  standin::GrpcServer server_{0};
};

TEST_F(Registration, SendsThePortOfTheProjectNamedLikeThePackage) {
  const Path file = zolt_folder(test::home()) / "env" / "Recipe" / "project.env";
  ASSERT_TRUE(platform::create_folders(file.parent_path()));
  ASSERT_TRUE(platform::write_file(file, "ZOLTIOLIB_PORT=50123\n"));
  EXPECT_EQ(RegisterNotificationEndpoint("Recipe"), 0);
  EXPECT_EQ(RegisterNotificationEndpoint(""), 0);
  const auto requests =
      server_.received<RegisterNotificationRequest>(Method::RegisterNotificationEndpoint);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].pkg_name(), "Recipe");
  EXPECT_EQ(requests[0].endpoint(), "http://127.0.0.1:50123");
  // The first port loaded into the environment holds for the rest of the process.
  EXPECT_EQ(requests[1].pkg_name(), "");
  EXPECT_THAT(LOG_LINES->items(),
              Contains("INFO OK Notification endpoint registered: OK").Times(2));
}

TEST_F(Registration, EveryFailureIsMinusOne) {
  EXPECT_EQ(RegisterNotificationEndpoint(nullptr), -1);
  EXPECT_EQ(RegisterNotificationEndpoint("\xff"), -1);
  EXPECT_EQ(server_.count(Method::RegisterNotificationEndpoint), 0u);
  server_.answer(Method::RegisterNotificationEndpoint, Reply::refusal("no such package"));
  EXPECT_EQ(RegisterNotificationEndpoint("../x"), -1);
  const auto sent =
      server_.received<RegisterNotificationRequest>(Method::RegisterNotificationEndpoint);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].pkg_name(), "../x");
  EXPECT_EQ(sent[0].endpoint(), "http://127.0.0.1:50001");
  DisconnectGrpcClient();
  EXPECT_EQ(RegisterNotificationEndpoint("Recipe"), -1);
  EXPECT_THAT(LOG_LINES->items(),
              testing::IsSupersetOf({
                  "ERROR RegisterNotificationEndpoint: null pointer received",
                  "ERROR RegisterNotificationEndpoint: invalid package_name string",
                  "ERROR Failed to register notification endpoint: Failed to register endpoint: "
                  "no such package",
                  "ERROR Failed to register notification endpoint: Server address not set - call "
                  "SetHost() first",
              }));
}

}  // namespace
}  // namespace zolt::notification_server
