// What the server hears of flows, from the stand-in's side.
#include "standin/server.h"
#include "host.h"
#include "support/files.h"
#include "support/host_log.h"
#include "support/temporary_home.h"

namespace zolt::test {
namespace {

using standin::Method;
using testing::ElementsAre;

class ServerReports : public testing::Test {
 protected:
  ServerReports() {
    capture_log();
    register_flow_callbacks();
    EXPECT_EQ(InitZolt("plant"), 0);
  }

  std::vector<std::string> statuses(size_t count) {
    std::vector<std::string> seen;
    for (const auto& request : server.grpc.wait_for<NotifyFlowStatusChangeRequest>(
             Method::NotifyFlowStatusChange, count)) {
      EXPECT_EQ(request.project_name(), "plant");
      seen.push_back(request.flow_name() + " " + request.status());
    }
    return seen;
  }

  standin::Server server;
};

TEST_F(ServerReports, StatusChangesArriveInTheOrderOfTheTransitions) {
  push_flow("line.a", {"A"});
  // Idle and Success may not follow Initializing, and are not reported.
  for (const int32_t code : {2, 3, 1, 2, 4, 2, 5, 1, 0, 6, 2}) set_status("line.a", code);
  EXPECT_THAT(statuses(9),
              ElementsAre("line.a executing", "line.a stopped", "line.a initialization",
                          "line.a executing", "line.a canceled", "line.a executing",
                          "line.a failed", "line.a initialization", "line.a executing"));
}

// A run restarted from the flow-finished callback keeps the server's last word "executing".
TEST_F(ServerReports, ARestartFromTheFlowFinishedCallbackSendsNoIdle) {
  push_flow("line.e", {"Only"});
  ON_END->set([](const std::string& flow) {
    if (FLOW_ENDS->items().empty()) {
      EXPECT_EQ(set_status(flow, 2), 1);
    }
  });
  ASSERT_EQ(set_status("line.e", 2), 1);
  ASSERT_TRUE(wait_for_step("line.e", 0));
  ASSERT_TRUE(eventually([] { return MoveToNextStep("line.e", "Only") == -1; }));
  ASSERT_TRUE(wait_for_step("line.e", 0, 2));
  ASSERT_EQ(set_status("line.e", 3), 1);
  EXPECT_THAT(statuses(3), ElementsAre("line.e executing", "line.e executing", "line.e stopped"));
}

TEST_F(ServerReports, AStepIsReportedWhenItStartsAndEnds) {
  push_flow("line.b", {"Load", "Weld"});
  ASSERT_EQ(set_status("line.b", 2), 1);
  ASSERT_TRUE(wait_for_step("line.b", 0));
  ASSERT_TRUE(eventually([] { return MoveToNextStep("line.b", "Load") == 1; }));
  ASSERT_EQ(MoveToNextStep("line.b", "Weld"), -1);
  ASSERT_EQ(FLOW_ENDS->wait_for_count(1).size(), 1U);

  const auto steps =
      server.grpc.wait_for<NotifyStepExecutionRequest>(Method::NotifyStepExecution, 4);
  ASSERT_GE(steps.size(), 4U);
  std::vector<std::string> seen;
  for (const auto& step : steps) {
    seen.push_back(fmt::format("{} {} {}", step.step_index(), step.step_name(),
                               step.end_time_ms() == 0 ? "start" : "end"));
    EXPECT_EQ(step.alarm_code(), -1);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_THAT(seen, ElementsAre("0 Load end", "0 Load start", "1 Weld end", "1 Weld start"));
  EXPECT_THAT(statuses(2), ElementsAre("line.b executing", "line.b idle"));

  // Every step without a predecessor has its "Occurred"; the run's events share one group.
  const auto events = server.grpc.wait_for<UpdatedEventRequest>(Method::UpdatedEvent, 4);
  ASSERT_EQ(events.size(), 4U);
  const std::string group = events[0].task_id();
  EXPECT_EQ(group.size(), 26U);
  EXPECT_EQ(events[0].category(), "flow.line.b");
  EXPECT_EQ(events[0].status(), 2);
  EXPECT_EQ(events[0].event_data(), R"({"TaskID":")" + group + R"(","STEP1":"Occurred"})");
  EXPECT_EQ(events[1].status(), 3);
  EXPECT_NE(events[1].task_id(), group);
  EXPECT_EQ(events[1].event_data(), R"({"TaskID":")" + group + R"(","STEP1":"Finished"})");
  EXPECT_EQ(events[2].event_data(), R"({"TaskID":")" + group + R"(","STEP2":"Occurred"})");
  EXPECT_EQ(events[3].event_data(), R"({"TaskID":")" + group + R"(","STEP2":"Finished"})");

  const auto bars = server.rest.received().wait_for_count(2);
  ASSERT_EQ(bars.size(), 2U);
  EXPECT_EQ(bars[0].method, "POST");
  EXPECT_EQ(bars[0].path, "/api/v1/gantt/events");
  EXPECT_THAT(bars[0].body, testing::HasSubstr(R"x("name":"line.b - Step 0 (Load)")x"));
  EXPECT_THAT(bars[1].body, testing::HasSubstr(R"x("name":"line.b - Step 1 (Weld)")x"));

  // The flow's own log: its start, then a row for each step that was moved on from.
  const Path folder = home() / "AppData" / "Local" / "zolt" / "logs" / "flows" / "plant" / "line.b";
  const std::string rows = read_folder(folder);
  EXPECT_THAT(rows, testing::HasSubstr(",FLOW,-,START,-,Flow Start\n"));
  EXPECT_THAT(rows, testing::HasSubstr(",STEP,Load,DONE,"));
  EXPECT_TRUE(wait_for_log("OK Flow states recovered from database"));
}

TEST_F(ServerReports, ASuccessfulStepCompletesItsBar) {
  push_flow("line.d", {"Load"});
  ASSERT_EQ(set_status("line.d", 2), 1);
  ASSERT_TRUE(wait_for_step("line.d", 0));
  ASSERT_EQ(server.rest.received().wait_for_count(1).size(), 1U);
  EXPECT_EQ(SetStepStatus("line.d", 0, 2), 1);
  const auto requests = server.rest.received().wait_for_count(3);
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[1].method + " " + requests[1].path, "GET /api/v1/gantt/events/1");
  EXPECT_EQ(requests[2].method, "PUT");
  EXPECT_THAT(requests[2].body, testing::HasSubstr(R"("progress":100)"));
}

TEST_F(ServerReports, AlarmsStopTheFlowAndFailWhenTheServerRefuses) {
  push_flow("line.c", {"A", "B", "C"});
  ASSERT_EQ(set_status("line.c", 2), 1);
  EXPECT_EQ(NotifyStepAlarm("line.c", 2, "C", 5), 1);
  EXPECT_EQ(GetFlowStatus("line.c"), 3);
  EXPECT_TRUE(wait_for_log("Flow STOPPED | step=3, alarm_code=5"));
  EXPECT_EQ(NotifyStepAlarm("line.c", 2, "C", 0), -4);
  EXPECT_TRUE(wait_for_log("Failed to notify step alarm: Invalid alarm_code: 0"));
  EXPECT_EQ(NotifyStepAlarmSet("line.c", 0, "A", -3), -4);
  EXPECT_EQ(NotifyStepAlarmClearSpecific("line.c", 1, "B", 4), 1);
  EXPECT_EQ(NotifyStepAlarmClearAll("line.c", 2, "C"), 1);
  EXPECT_EQ(NotifyStepAlert("line.c", 2147483647, "C", "hot"), 1);
  EXPECT_EQ(NotifyStepAlarm("unknown", 2147483647, "X", 1), 1);
  EXPECT_TRUE(wait_for_log("Failed to set STOPPED | step=2147483648, alarm_code=1, result=-4"));

  std::vector<std::string> sent;
  for (const auto& step :
       server.grpc.received<NotifyStepExecutionRequest>(Method::NotifyStepExecution)) {
    sent.push_back(fmt::format("{} {} {}", step.step_index(), step.alarm_code(), step.message()));
  }
  EXPECT_THAT(sent, testing::IsSupersetOf({"3 5 ", "1 -4 ", "2 -9999 ", "2147483647 -1 hot"}));

  server.grpc.answer(Method::NotifyStepExecution, standin::Reply::refusal("no"));
  EXPECT_EQ(NotifyStepAlarmClearAll("line.c", 2, "C"), -4);
  EXPECT_EQ(NotifyStepAlert("line.c", 2, "C", "hot"), -4);
  EXPECT_EQ(NotifyStepAlarm("line.c", 2, "C", 7), -4);
}

}  // namespace
}  // namespace zolt::test
