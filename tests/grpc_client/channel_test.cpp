#include <condition_variable>
#include <future>
#include <optional>
#include <thread>

#include <gmock/gmock.h>

#include "grpc_client/audit_log.h"
#include "grpc_client/link.h"
#include "standin/grpc_server.h"
#include "standin/os.h"
#include "support/waiting.h"

namespace zolt::grpc_client {
namespace {

using namespace std::chrono_literals;
using standin::Method;
using standin::Reply;
using testing::HasSubstr;

constexpr const char* HEALTH = "/zolt.ZoltService/Health";

TEST(Endpoint, Parses) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:50000", "http 127.0.0.1 50000"},
      {"HTTP://user:word@zolt/path:1?x", "http zolt 80"},
      {"http://[::1]:7", "http [::1] 7"},
      {"http://[::1]", "http [::1] 80"},
      {"localhost:50000", " localhost 50000"},
  };
  for (const auto& [address, expected] : cases) {
    const auto endpoint = Endpoint::parse(address);
    ASSERT_TRUE(endpoint) << address;
    EXPECT_EQ(fmt::format("{} {} {}", endpoint->scheme, endpoint->host, endpoint->port), expected);
  }
  for (const char* address : {"", "http://", "http://a b", "http://a:65536", "http://a:1x",
                              "http://[::1", "http://::1"}) {
    EXPECT_FALSE(Endpoint::parse(address)) << address;
  }
}

TEST(Status, HasTwoTextForms) {
  const Status status{StatusCode::NotFound, "no \"x\""};
  EXPECT_EQ(fmt::format("{}", status),
            R"(status: NotFound, message: "no \"x\"", details: [], metadata: {})");
  EXPECT_EQ(status.diagnostic(), R"(Status { code: NotFound, message: "no \"x\"", source: None })");
  EXPECT_EQ(code_name(static_cast<StatusCode>(99)), "Unknown");
}

TEST(Connect, NeedsClearTextHttpAndAListener) {
  standin::GrpcServer server(0);
  const std::string authority = fmt::format("127.0.0.1:{}", server.port());
  EXPECT_FALSE(Channel::connect("https://" + authority));
  EXPECT_FALSE(Channel::connect(authority));
  server.stop();
  EXPECT_THAT(Channel::connect(server.address()).error(), HasSubstr("cannot connect"));
  server.start();
  EXPECT_TRUE(Channel::connect(server.address()));
}

TEST(Connect, GivesUpOnASilentPeerAtItsLimit) {
  const auto listener = standin::listen_on_loopback(50123);
  EXPECT_THAT(Channel::connect("http://127.0.0.1:50123", 50ms).error(), HasSubstr("timed out"));
}

class Calls : public testing::Test {
 protected:
  CallResult<std::string> call_async(const char* path) {
    const auto answer = std::make_shared<std::promise<CallResult<std::string>>>();
    channel_.call_async(path, "", [answer](auto result) { answer->set_value(std::move(result)); });
    return answer->get_future().get();
  }

  standin::GrpcServer server_{0};
  Channel channel_ = Channel::connect(server_.address()).value();
  ZoltServiceClient client_{channel_};
};

TEST_F(Calls, UnaryAnswersOfEveryShape) {
  const std::string largest(MAX_RECEIVED_MESSAGE_SIZE, 'x');
  const struct {
    Reply reply;
    StatusCode code;
    std::string text;
  } cases[] = {
      {{.messages = {"first", "second"}}, StatusCode::Ok, "first"},
      {Reply::raw(""), StatusCode::Ok, ""},
      {Reply::raw(largest), StatusCode::Ok, largest},
      {Reply::raw(largest + 'x'), StatusCode::OutOfRange, "message of 4194305 bytes"},
      {Reply::status(0), StatusCode::Internal, "Missing response message."},
      {Reply::status(8, "full"), StatusCode::ResourceExhausted, "full"},
      {{.messages = {"first"}, .code = 10, .text = "late"}, StatusCode::Aborted, "late"},
  };
  for (const auto& [reply, code, text] : cases) {
    SCOPED_TRACE(text.substr(0, 30));
    server_.answer(Method::Health, reply);
    for (const auto& answer : {channel_.call(HEALTH, ""), call_async(HEALTH)}) {
      EXPECT_EQ(answer ? StatusCode::Ok : answer.error().code, code);
      EXPECT_TRUE(answer ? *answer == text : answer.error().message.starts_with(text));
    }
  }
  server_.answer(Method::Health, Reply::raw("\xff"));
  EXPECT_EQ(client_.health({}).error().code, StatusCode::Internal);
}

TEST_F(Calls, TheNextCallWorksOnceTheServerIsBack) {
  for (int outage = 0; outage < 3; ++outage) {
    server_.stop();
    // A refused connection is what starts gRPC's back-off.
    EXPECT_TRUE(test::eventually(
        [&] { return client_.health({}).error().message.starts_with("failed to connect"); }));
    server_.start();
    const auto answer = client_.health({});
    EXPECT_TRUE(answer) << answer.error().display();
  }
}

// Both ends start and end threads while reads are in flight: the server adds a thread for each call
// that waits and ends the extra ones afterwards, and each caller's thread ends after its call.
TEST_F(Calls, EveryCallIsAnsweredWhileThreadsComeAndGo) {
  constexpr int CALLERS = 6;
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    int gathered = 0;
  };
  // Holds each call until CALLERS are in, or for a while when they do not come, so that the server
  // keeps several threads busy and idle by turns.
  server_.handle_bytes(Method::Health, [gate = std::make_shared<Gate>()](const std::string&) {
    std::unique_lock lock(gate->mutex);
    const int group = gate->gathered;
    if (++gate->inside == CALLERS) {
      gate->inside = 0;
      ++gate->gathered;
      gate->changed.notify_all();
    } else {
      gate->changed.wait_for(lock, 100ms, [&] { return gate->gathered != group; });
    }
    return Reply{.messages = {"ok"}};
  });
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::optional<CallResult<std::string>>> answers(CALLERS);
    {
      std::vector<std::jthread> callers;
      for (auto& answer : answers) {
        callers.emplace_back([&] { answer = channel_.call(HEALTH, ""); });
      }
    }
    for (const auto& answer : answers) ASSERT_TRUE(*answer) << answer->error().display();
    const auto alone = channel_.call(HEALTH, "");
    ASSERT_TRUE(alone) << alone.error().display();
  }
}

TEST_F(Calls, AStreamIsRefusedOrOpened) {
  server_.answer(Method::BeatStream, Reply::status(7, "no"));
  EXPECT_EQ(client_.beat_stream({}).open().error().code, StatusCode::PermissionDenied);

  server_.answer(Method::BeatStream, Reply::status(0));
  auto empty = client_.beat_stream({});
  ASSERT_TRUE(empty.open());
  EXPECT_FALSE(empty.next().value());

  server_.stop();
  EXPECT_EQ(client_.beat_stream({}).open().error().code, StatusCode::Unavailable);
}

TEST_F(Calls, AStreamYieldsItsItemsAndThenItsFailureOnce) {
  const std::pair<Reply, StatusCode> cases[] = {
      {{.messages = {"\x08\x07"}, .code = 15}, StatusCode::DataLoss},
      {{.messages = {"\x08\x07", "\xff"}, .stays_open = true}, StatusCode::Internal},
  };
  for (const auto& [reply, code] : cases) {
    server_.answer(Method::BeatStream, reply);
    auto stream = client_.beat_stream({});
    ASSERT_TRUE(stream.open());
    EXPECT_EQ(stream.next().value().value().timestamp(), 7);
    EXPECT_EQ(stream.next().error().code, code);
    EXPECT_FALSE(stream.next().value());
  }
}

TEST_F(Calls, AStreamIsCancelledAtAnyStage) {
  server_.answer(Method::BeatStream, Reply::silence());
  auto unstarted = client_.beat_stream({});
  unstarted.cancel();
  EXPECT_EQ(unstarted.open().error().code, StatusCode::Cancelled);

  auto unanswered = client_.beat_stream({});
  auto opening = std::async(std::launch::async, [&] { return unanswered.open(); });
  EXPECT_TRUE(server_.wait_for_open(Method::BeatStream));
  unanswered.cancel();
  EXPECT_EQ(opening.get().error().code, StatusCode::Cancelled);

  server_.answer(Method::BeatStream, Reply::stream());
  EXPECT_TRUE(client_.beat_stream({}).open());
  EXPECT_TRUE(server_.wait_for_open(Method::BeatStream, 0));
}

TEST_F(Calls, AnAuditRecordOutlivesItsClient) {
  record_audit_log_async(1, "lost", "there is no shared client");
  GRPC_CLIENT.set(ZoltServiceClient::connect(server_.address()).value());
  record_audit_log_async(2, "login", "ann");
  GRPC_CLIENT.set({});

  const auto records = server_.wait_for<RecordAuditLogRequest>(Method::RecordAuditLog);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].timestamp(), 2);
  EXPECT_EQ(records[0].action(), "login");
  EXPECT_EQ(records[0].details(), "ann");
}

}  // namespace
}  // namespace zolt::grpc_client
