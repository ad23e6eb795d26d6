// The link's one rule for calls that outlive their caller, with a change of the shared client
// placed at each point of a call's life.
#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include <gmock/gmock.h>

#include "connected.h"
#include "support/waiting.h"

namespace zolt::grpc_client {
namespace {

using standin::Method;
using standin::Reply;
using OnChange = CallsInFlight::OnChange;

class CallsInFlightTest : public ConnectedClient {
 protected:
  CallsInFlightTest() { server_.answer(Method::RecordAuditLog, Reply::silence()); }

  // Starts a call on the client of `placed`, named `action`; `ended` records how it ended.
  std::weak_ptr<ByteStream> start(const CallsInFlight::Placed& placed,
                                  std::shared_ptr<test::Recorder<std::string>> ended,
                                  std::string action = "") {
    RecordAuditLogRequest request;
    request.set_action(std::move(action));
    return placed.client.record_audit_log_async(request,
                                                [ended](const auto&) { ended->add("ended"); });
  }
  // Whether the server has received the call named `action`.
  bool received(std::string_view action) {
    return test::eventually([&] {
      const auto requests = server_.received<RecordAuditLogRequest>(Method::RecordAuditLog);
      return std::any_of(requests.begin(), requests.end(),
                         [&](const auto& request) { return request.action() == action; });
    });
  }
  void reconnect() { set_shared_client(ZoltServiceClient::connect(server_.address()).value()); }
};

// One call attached before the change, one placed before it and attached after, and one placed
// after it, by each rule: cancelled at once, kept to their end, or cancelled once their time is up.
TEST_F(CallsInFlightTest, AChangeEndsOrKeepsTheCallsOfTheConnectionBefore) {
  const struct {
    const char* name;
    OnChange rule;
    Duration grace;
  } cases[] = {
      {"cancel", OnChange::Cancel, Duration(0)},
      {"keep", OnChange::Keep, Duration(0)},
      {"cancel in time", OnChange::Cancel, std::chrono::milliseconds(300)},
  };
  for (const auto& [name, rule, grace] : cases) {
    SCOPED_TRACE(name);
    server_.forget_calls();
    CallsInFlight calls(rule, std::numeric_limits<size_t>::max(), grace);
    const auto ended = std::make_shared<test::Recorder<std::string>>();
    const auto attached = calls.place().value();
    calls.attach(attached.ticket, start(attached, ended, "attached"));
    const auto late = calls.place().value();
    ASSERT_TRUE(server_.wait_for_open(Method::RecordAuditLog, 1));
    const auto changed = std::chrono::steady_clock::now();
    reconnect();
    const bool at_once = rule == OnChange::Cancel && grace == Duration(0);
    EXPECT_EQ(calls.size(), at_once ? 0u : 2u);
    calls.attach(late.ticket, start(late, ended, "late"));
    const auto after = calls.place().value();
    calls.attach(after.ticket, start(after, ended, "after"));
    EXPECT_EQ(calls.size(), at_once ? 1u : 3u);
    // The server may see a cancel late, so the calls left open are known only once it has
    // received the last one.
    ASSERT_TRUE(received("after"));

    if (rule == OnChange::Cancel) {
      EXPECT_EQ(ended->wait_for_count(2).size(), 2u);
      EXPECT_GE(std::chrono::steady_clock::now() - changed, grace);
      EXPECT_TRUE(server_.wait_for_open(Method::RecordAuditLog, 1));
      EXPECT_EQ(calls.release(attached.ticket), !at_once);
      EXPECT_EQ(calls.release(late.ticket), !at_once);
    } else {
      EXPECT_TRUE(server_.wait_for_open(Method::RecordAuditLog, 3));
      EXPECT_TRUE(received("late"));
      EXPECT_THAT(ended->items(), testing::IsEmpty());
    }
    server_.end(Method::RecordAuditLog);
    EXPECT_EQ(ended->wait_for_count(3).size(), 3u);
    EXPECT_TRUE(calls.release(after.ticket));
  }
}

// Storing a copy of the shared client changes no connection, and ends nothing.
TEST_F(CallsInFlightTest, StoringTheSharedClientAgainEndsNothing) {
  CallsInFlight calls(OnChange::Cancel);
  const auto ended = std::make_shared<test::Recorder<std::string>>();
  const auto placed = calls.place().value();
  calls.attach(placed.ticket, start(placed, ended));
  ASSERT_TRUE(server_.wait_for_open(Method::RecordAuditLog, 1));
  set_shared_client(GRPC_CLIENT.get());
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_TRUE(server_.wait_for_open(Method::RecordAuditLog, 1));
  EXPECT_THAT(ended->items(), testing::IsEmpty());
  server_.end(Method::RecordAuditLog);
  EXPECT_EQ(ended->wait_for_count(1).size(), 1u);
  EXPECT_TRUE(calls.release(placed.ticket));
}

// Past the limit the oldest goes, whether its call was started already or is started later, and
// on whichever connection it was placed.
TEST_F(CallsInFlightTest, PastTheLimitTheOldestIsGivenUp) {
  CallsInFlight calls(OnChange::Keep, 2);
  const auto ended = std::make_shared<test::Recorder<std::string>>();
  const auto first = calls.place().value();
  calls.attach(first.ticket, start(first, ended));
  const auto second = calls.place().value();  // not started yet
  reconnect();
  const auto third = calls.place().value();
  EXPECT_TRUE(third.gave_up_oldest);
  EXPECT_EQ(ended->wait_for_count(1).size(), 1u);
  const auto fourth = calls.place().value();
  EXPECT_TRUE(fourth.gave_up_oldest);
  EXPECT_FALSE(calls.counts(second.ticket));
  calls.attach(second.ticket, start(second, ended));
  EXPECT_EQ(ended->wait_for_count(2).size(), 2u);
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls.counts(third.ticket));
}

// A store that was decided on a shared client read before leaves one that was stored since.
TEST_F(CallsInFlightTest, AReplacementKeepsAClientStoredSinceItsDecision) {
  const auto read = GRPC_CLIENT.get();
  const auto fresh = ZoltServiceClient::connect(server_.address()).value();
  EXPECT_FALSE(replace_shared_client(std::nullopt, fresh));
  reconnect();
  EXPECT_FALSE(replace_shared_client(read, fresh));
  EXPECT_FALSE(GRPC_CLIENT.get()->shares_connection(fresh));
  EXPECT_TRUE(replace_shared_client(GRPC_CLIENT.get(), fresh));
  EXPECT_TRUE(GRPC_CLIENT.get()->shares_connection(fresh));
  set_shared_client({});
  EXPECT_TRUE(replace_shared_client(std::nullopt, fresh));
}

TEST_F(CallsInFlightTest, WithoutASharedClientNothingIsPlaced) {
  CallsInFlight calls(OnChange::Cancel);
  set_shared_client({});
  EXPECT_EQ(calls.place().error(), "gRPC client not initialized");
}

}  // namespace
}  // namespace zolt::grpc_client
