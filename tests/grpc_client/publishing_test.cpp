#include "grpc_client/publishing.h"

#include <gmock/gmock.h>

#include "base/clock.h"
#include "connected.h"
#include "package/server_calls.h"
#include "support/host_log.h"

namespace zolt::grpc_client {
namespace {

using namespace std::chrono_literals;
using standin::Method;
using standin::Reply;
using test::LOG_LINES;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

constexpr EventRetrySchedule QUICK_RETRIES{.step = 1ms};

using Publishing = ConnectedClient;

TEST_F(Publishing, AFlowGoesOutAsItWasPushed) {
  server_.answer(Method::PushFlow, Reply::success("stored as press/load"));
  ASSERT_TRUE(push_flow_sync("default", "load", R"({"name":"load"})"));
  const auto pushed = server_.received<PushFlowRequest>(Method::PushFlow);
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].project_name(), "press");
  EXPECT_EQ(pushed[0].repo(), "default");
  EXPECT_EQ(pushed[0].flow_name(), "load");
  EXPECT_EQ(pushed[0].spec(), R"({"name":"load"})");
  EXPECT_THAT(LOG_LINES->items(),
              ElementsAre("INFO OK Flow pushed successfully: stored as press/load"));
}

TEST_F(Publishing, ARefusedFlowFailsWithTheServersMessage) {
  server_.answer(Method::PushFlow, Reply::refusal(""));
  EXPECT_EQ(push_flow_sync("line", "load", "{}").error(), "Failed to push flow: ");
  EXPECT_THAT(LOG_LINES->items(), ElementsAre("ERROR Failed to push flow: "));
}

TEST_F(Publishing, AFlowPushFailsAtOnceWithoutAClient) {
  GRPC_CLIENT.set({});
  EXPECT_EQ(push_flow_sync("line", "load", "{}").error(), "gRPC client not initialized");
  EXPECT_THAT(LOG_LINES->items(), IsEmpty());
  EXPECT_EQ(server_.count(Method::PushFlow), 0u);
}

TEST_F(Publishing, ALostFlowPushIsExplainedAndNotRepeated) {
  server_.stop();
  const auto pushed = push_flow_sync("default", "load", "{}");
  EXPECT_THAT(pushed.error(), StartsWith("PushFlow RPC failed: status: Unavailable, message: "));
  EXPECT_THAT(
      LOG_LINES->items(),
      ElementsAre(StartsWith("ERROR PushFlow RPC failed: Status { code: Unavailable"),
                  "ERROR Error kind: The service is currently unavailable",
                  "ERROR This usually means:", "ERROR   1. Zolt server stopped after Health check",
                  "ERROR   2. Zolt server not fully initialized",
                  "ERROR   3. Network connection interrupted",
                  "ERROR Try:", "ERROR   - Restart zolt server: zolt run default",
                  "ERROR   - Check zolt server logs",
                  "ERROR   - Verify server is listening on correct port"));
  server_.start();
  EXPECT_EQ(server_.count(Method::PushFlow), 0u);
}

TEST_F(Publishing, ALostPackagePushIsExplainedTheSameWay) {
  server_.stop();
  EXPECT_THAT(package::push_package_sync("", "pkg", {}, {}).error(),
              StartsWith("PushPackage RPC failed: status: Unavailable, message: "));
  const auto lines = LOG_LINES->items();
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_THAT(lines[0], StartsWith("ERROR PushPackage RPC failed: Status { code: Unavailable"));
  EXPECT_EQ(lines[1], "ERROR Error kind: The service is currently unavailable");
  EXPECT_EQ(lines[7], "ERROR   - Restart zolt server: zolt run ");
}

TEST_F(Publishing, AnEventCarriesItsFieldsAndTheTimeInNanoseconds) {
  const int64_t before = now_ns();
  ASSERT_TRUE(updated_event_sync("01J", "flow.load", -3, R"({"STEP1":"Occurred"})"));
  const auto events = server_.received<UpdatedEventRequest>(Method::UpdatedEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].project_name(), "press");
  EXPECT_EQ(events[0].task_id(), "01J");
  EXPECT_EQ(events[0].category(), "flow.load");
  EXPECT_EQ(events[0].status(), -3);
  EXPECT_EQ(events[0].event_data(), R"({"STEP1":"Occurred"})");
  EXPECT_GE(events[0].timestamp(), before);
  EXPECT_LE(events[0].timestamp(), now_ns());
  EXPECT_THAT(LOG_LINES->items(), IsEmpty());
}

TEST_F(Publishing, AnEventNeedsAProject) {
  PROJECT_NAME.set({});
  EXPECT_EQ(updated_event_sync("t", "c", 2, "").error(), "Project name not set");
  EXPECT_THAT(server_.calls(), IsEmpty());
}

TEST_F(Publishing, ARefusedEventIsFinal) {
  server_.answer(Method::UpdatedEvent, Reply::refusal("unknown task"));
  EXPECT_EQ(updated_event_sync("t", "c", 2, "").error(), "Failed to update event: unknown task");
  EXPECT_THAT(LOG_LINES->items(),
              ElementsAre("ERROR [UpdatedEvent] Server returned error: unknown task"));
  EXPECT_EQ(server_.count(Method::UpdatedEvent), 1u);
}

TEST_F(Publishing, AnEventWithoutASharedClientGoesOverAFreshOneThatIsNotKept) {
  GRPC_CLIENT.set({});
  ASSERT_TRUE(updated_event_sync("t", "c", 2, "", QUICK_RETRIES));
  EXPECT_THAT(
      LOG_LINES->items(),
      ElementsAre("WARNING [UpdatedEvent] get_client failed: gRPC client not initialized - will "
                  "retry with fresh connection",
                  "INFO [UpdatedEvent] Reconnected successfully (attempt 2)",
                  "INFO [UpdatedEvent] OK Succeeded on attempt 2/3: task_id=t, category=c, "
                  "status=2"));
  EXPECT_FALSE(GRPC_CLIENT.get());

  LOG_LINES->take();
  SERVER_ADDR.set({});
  EXPECT_EQ(updated_event_sync("t", "c", 2, "", QUICK_RETRIES).error(), "Server address not set");
  EXPECT_EQ(LOG_LINES->items().size(), 1u);
}

TEST_F(Publishing, AnUnreachableServerIsTriedThreeTimes) {
  server_.stop();
  const auto sent = updated_event_sync("t", "c", 2, "", QUICK_RETRIES);
  EXPECT_THAT(sent.error(), StartsWith("Failed to connect: transport error: "));
  EXPECT_THAT(
      LOG_LINES->items(),
      ElementsAre(
          StartsWith("WARNING [UpdatedEvent] RPC failed (attempt 1/3): status: Unavailable"),
          StartsWith("WARNING [UpdatedEvent] Failed to connect (attempt 2/3): transport"),
          StartsWith("ERROR [UpdatedEvent] Failed to connect after 3 attempts: transport")));
}

TEST_F(Publishing, OnlyUnavailableAndUnknownCallsAreRetried) {
  const struct {
    int code;
    size_t calls;
    std::string last_line;
  } cases[] = {
      {14, 3, "ERROR [UpdatedEvent] RPC failed after 3 attempts: status: Unavailable"},
      {2, 3, "ERROR [UpdatedEvent] RPC failed after 3 attempts: status: Unknown"},
      {3, 1, "ERROR [UpdatedEvent] RPC failed after 1 attempts: status: InvalidArgument"},
      {12, 1, "ERROR [UpdatedEvent] RPC failed after 1 attempts: status: Unimplemented"},
  };
  for (const auto& [code, calls, last_line] : cases) {
    SCOPED_TRACE(code);
    server_.forget_calls();
    LOG_LINES->take();
    server_.answer(Method::UpdatedEvent, Reply::status(code, "no"));
    PROJECT_NAME.set("press");

    EXPECT_THAT(updated_event_sync("t", "c", 2, "", QUICK_RETRIES).error(),
                StartsWith("UpdatedEvent RPC failed: status: "));
    const auto events = server_.received<UpdatedEventRequest>(Method::UpdatedEvent);
    ASSERT_EQ(events.size(), calls);
    EXPECT_EQ(events.front().timestamp(), events.back().timestamp());
    EXPECT_EQ(events.back().project_name(), "press");
    const auto lines = LOG_LINES->items();
    EXPECT_THAT(lines.back(), StartsWith(last_line));
    EXPECT_EQ(lines.size(), calls == 1 ? 1u : 5u);
    PROJECT_NAME.set("other");
  }
}

}  // namespace
}  // namespace zolt::grpc_client
