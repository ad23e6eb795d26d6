// DisconnectGrpcClient as the host's way out of a server that takes calls and never answers them.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gmock/gmock.h>

#include "standin/acceptor.h"
#include "standin/os.h"
#include "standin/server.h"
#include "support/host_log.h"
#include "support/waiting.h"
#include "zoltiolib.h"

namespace zolt {
namespace {

using namespace std::chrono_literals;
using standin::Method;
using standin::Reply;
using test::LOG_LINES;
using testing::Contains;
using testing::HasSubstr;

// Far more than a disconnect that waits for nothing takes, and far less than the 30 s that a
// connection attempt may wait, or the never of a server that does not answer.
constexpr auto DISCONNECT_BOUND = 3s;
constexpr auto RECONNECT_BOUND = 5s;

// Runs `call` on a thread of its own, which is not waited for: a case that fails leaves it to end
// with the server's answer, which the fixture gives at its end.
template <class Call>
auto on_thread(Call call) {
  using Result = decltype(call());
  auto done = std::make_shared<std::promise<Result>>();
  auto future = done->get_future();
  std::thread([call = std::move(call), done] {
    if constexpr (std::is_void_v<Result>) {
      call();
      done->set_value();
    } else {
      done->set_value(call());
    }
  }).detach();
  return future;
}

template <class Result>
bool ends_within(std::future<Result>& future, std::chrono::seconds bound) {
  return future.wait_for(bound) == std::future_status::ready;
}

class Disconnect : public testing::Test {
 protected:
  Disconnect() {
    test::capture_log();
    EXPECT_EQ(InitZolt("press"), 0);
  }
  ~Disconnect() override {
    // What a failed case left waiting ends with the server's answer.
    server_.grpc.answer_as_usual(answered_);
    server_.grpc.end(answered_);
    DisconnectGrpcClient();
  }

  // Disconnects on a thread of its own once `method` is open at the server: whether it came back
  // at once.
  [[nodiscard]] bool disconnects_at_once(Method method) {
    answered_ = method;
    if (!server_.grpc.wait_for_open(method)) return false;
    auto disconnected = on_thread([] { DisconnectGrpcClient(); });
    return ends_within(disconnected, DISCONNECT_BOUND);
  }

  // After a disconnect, the library connects anew at once and the server is heard again.
  void reconnect(Method method, const std::function<int32_t()>& call, int32_t succeeded) {
    server_.grpc.answer_as_usual(method);
    auto initialised = on_thread([] { return InitZolt("press"); });
    ASSERT_TRUE(ends_within(initialised, RECONNECT_BOUND));
    EXPECT_EQ(initialised.get(), 0);
    EXPECT_EQ(call(), succeeded);
  }

  standin::Server server_;
  Method answered_ = Method::Health;
};

// Each blocking call, taken and never answered, behind which another waits for its turn: the
// disconnect ends both at once, neither tries again, and the next InitZolt connects at once.
TEST_F(Disconnect, EndsEveryBlockingCallThatTheServerNeverAnswers) {
  static const FfiModelEntry ENTRIES[] = {{"speed", "press.speed"}};
  const struct {
    const char* name;
    Method method;
    std::function<int32_t()> call;
    int32_t succeeded;
    bool takes_turn;
  } cases[] = {
      {"UpdatedEvent", Method::UpdatedEvent, [] { return UpdatedEvent("t", "c", 2, "{}"); }, 0,
       true},
      {"SendLocalMessage", Method::SendLocalMessage, [] { return SendLocalMessage("hello"); }, 5,
       true},
      {"NotifyStepAlarm", Method::NotifyStepExecution,
       [] { return NotifyStepAlarm("press.load", 0, "clamp", 7); }, 1, true},
      {"RegisterModel", Method::RegisterModel,
       [] { return RegisterModel("press.load", "Press", ENTRIES, 1); }, 1, true},
      {"RegisterNotificationEndpoint", Method::RegisterNotificationEndpoint,
       [] { return RegisterNotificationEndpoint("press"); }, 0, false},
  };
  for (const auto& [name, method, call, succeeded, takes_turn] : cases) {
    SCOPED_TRACE(name);
    server_.grpc.forget_calls();
    server_.grpc.answer(method, Reply::silence());
    auto waiting = on_thread(call);
    ASSERT_TRUE(server_.grpc.wait_for_open(method));
    std::future<int32_t> behind;
    if (takes_turn) behind = on_thread([] { return UpdatedEvent("behind", "c", 2, "{}"); });
    ASSERT_TRUE(disconnects_at_once(method));
    ASSERT_TRUE(ends_within(waiting, DISCONNECT_BOUND));
    EXPECT_NE(waiting.get(), succeeded);
    if (takes_turn) {
      ASSERT_TRUE(ends_within(behind, DISCONNECT_BOUND));
      EXPECT_EQ(behind.get(), -1);
    }
    EXPECT_EQ(server_.grpc.count(method), 1u) << "tried again";
    reconnect(method, call, succeeded);
  }
  EXPECT_THAT(LOG_LINES->items(), Contains(HasSubstr("ended by DisconnectGrpcClient")));
}

// No host blocking call holds the turn here: the flow's own "Occurred" event of its first step.
TEST_F(Disconnect, EndsTheEventOfAFlowsFirstStep) {
  server_.grpc.answer(Method::UpdatedEvent, Reply::silence());
  ASSERT_EQ(PushFlow("", "press", "press.load",
                     R"({"name":"press.load","steps":[{"NM":"clamp","IDX":0,"PREV":""}]})"),
            1);
  ASSERT_EQ(UpdatedFlowStatus("press.load", 2, "test", "first step"), 1);
  ASSERT_TRUE(disconnects_at_once(Method::UpdatedEvent));
  reconnect(
      Method::UpdatedEvent, [] { return UpdatedEvent("t", "c", 2, "{}"); }, 0);
}

// A server that takes the connection and never speaks HTTP/2 holds InitZolt's attempts, each for
// what is left of its 30 s.
TEST_F(Disconnect, EndsAConnectionLoopOnAnotherThread) {
  server_.grpc.stop();
  test::Latch taken(1);
  const standin::Acceptor silent(standin::listen_on_loopback(50000),
                                 [&taken](standin::Connection& connection) {
                                   taken.count_down();
                                   while (!connection.read().empty()) {
                                   }
                                 });
  auto initialised = on_thread([] { return InitZolt("press"); });
  taken.wait();
  auto disconnected = on_thread([] { DisconnectGrpcClient(); });
  ASSERT_TRUE(ends_within(disconnected, DISCONNECT_BOUND));
  ASSERT_TRUE(ends_within(initialised, DISCONNECT_BOUND));
  EXPECT_THAT(LOG_LINES->items(), Contains(HasSubstr("Failed to initialize gRPC client")));
}

// The server goes away and a process that takes connections and never speaks HTTP/2 takes its
// port: the next blocking call waits for its connection inside its call, and the disconnect ends
// that wait too.
TEST_F(Disconnect, EndsACallWhoseConnectionIsNeverMade) {
  server_.grpc.stop();
  test::Latch taken(1);
  const standin::Acceptor silent(standin::listen_on_loopback(50000),
                                 [&taken](standin::Connection& connection) {
                                   taken.count_down();
                                   while (!connection.read().empty()) {
                                   }
                                 });
  auto event = on_thread([] { return UpdatedEvent("t", "c", 2, "{}"); });
  taken.wait();
  auto disconnected = on_thread([] { DisconnectGrpcClient(); });
  ASSERT_TRUE(ends_within(disconnected, DISCONNECT_BOUND));
  ASSERT_TRUE(ends_within(event, DISCONNECT_BOUND));
  EXPECT_EQ(event.get(), -1);
}

// While nobody disconnects, a call has no time limit, and InitZolt on another thread waits for it
// rather than ending it.
TEST_F(Disconnect, WithoutOneALateAnswerIsHeardAndInitZoltWaitsForIt) {
  answered_ = Method::UpdatedEvent;
  server_.grpc.answer(Method::UpdatedEvent, Reply::silence());
  auto event = on_thread([] { return UpdatedEvent("t", "c", 2, "{}"); });
  ASSERT_TRUE(server_.grpc.wait_for_open(Method::UpdatedEvent));
  auto initialised = on_thread([] { return InitZolt("press"); });
  EXPECT_EQ(initialised.wait_for(500ms), std::future_status::timeout);
  UpdatedEventResponse answer;
  answer.set_success(true);
  EXPECT_EQ(server_.grpc.push(Method::UpdatedEvent, answer), 1u);
  server_.grpc.end(Method::UpdatedEvent);
  EXPECT_EQ(event.get(), 0);
  EXPECT_EQ(initialised.get(), 0);
}

}  // namespace
}  // namespace zolt
