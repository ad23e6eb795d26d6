// Whole runs, driven as a host drives them.
#include <atomic>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "host.h"
#include "logger/log.h"
#include "support/host_log.h"

namespace zolt::test {
namespace {

using testing::HasSubstr;

class Runs : public testing::Test {
 protected:
  Runs() {
    capture_log();
    register_flow_callbacks();
  }
};

TEST_F(Runs, AHostDrivesAFlowFromItsFirstStepToItsEnd) {
  // A log callback that reads the engine must not deadlock it.
  SetSysMessageCallback([](const char* level, const char* message) {
    GetFlowStatus("press.line");
    LOG_LINES->add(std::string(level) + " " + message);
  });
  push_flow("press.line", {"Load", "Press", "Unload"});
  ASSERT_EQ(set_status("press.line", 2), 1);
  EXPECT_EQ(GetFlowStatus("press.line"), 2);
  ASSERT_TRUE(wait_for_step("press.line", 0));
  // The first step comes on a thread of the library.
  EXPECT_NE(STEP_CALLS->items()[0].thread, std::this_thread::get_id());

  EXPECT_EQ(MoveToNextStep("press.line", "Load"), 1);
  EXPECT_EQ(StepCallCompleted("press.line", 0), 1);
  EXPECT_EQ(ActiveStep("press.line"), 2);
  EXPECT_EQ(MoveToNextStep("press.line", "Press"), 1);
  EXPECT_EQ(StepCallCompleted("press.line", 1), 1);
  EXPECT_EQ(MoveToNextStep("press.line", "Unload"), -1);
  EXPECT_EQ(StepCallCompleted("press.line", 2), 1);

  const auto ends = FLOW_ENDS->wait_for_count(1);
  ASSERT_EQ(ends.size(), 1U);
  EXPECT_EQ(GetFlowStatus("press.line"), 0);
  const auto calls = STEP_CALLS->items();
  ASSERT_EQ(calls.size(), 3U);
  // The steps after the first run on the thread that moved on.
  EXPECT_EQ(calls[1].thread, std::this_thread::get_id());
  EXPECT_EQ(calls[2].step, 2);

  const auto report = nlohmann::json::parse(ends[0].report);
  ASSERT_EQ(report.size(), 3U);
  EXPECT_EQ(report[0]["Index"], 10);
  EXPECT_EQ(report[2]["Name"], "Unload");
  EXPECT_EQ(report[1]["WatcherCompareValue"], nlohmann::json::object());
  // A run whose steps were all reported starts when its first step did.
  EXPECT_EQ(ends[0].start, report[0]["Since"].get<uint64_t>());
  EXPECT_LE(ends[0].start, ends[0].end);
  EXPECT_EQ(ends[0].context, "");
  EXPECT_EQ(ends[0].report.find(' '), std::string::npos);

  // The run's records go just after the flow-finished callback has returned.
  EXPECT_TRUE(test::eventually([] {
    char* state = nullptr;
    GetGlobalStateReport(&state);
    return contains(state, R"("flows":1,"flow_trace_ids":0)");
  }));
}

// Every flow function answers from inside every flow callback, and nothing waits for another.
TEST_F(Runs, EveryFlowFunctionMayBeCalledFromInsideTheCallbacks) {
  push_flow("robot.arm", {"Reach", "Grip"});
  push_flow("robot.other", {"A"});
  // In a step callback the flow is executing at that step; in the flow-finished callback, Idle.
  const auto call_everything = [](const std::string& flow, int32_t status, int32_t active) {
    EXPECT_EQ(GetFlowStatus(flow.c_str()), status);
    EXPECT_EQ(ActiveStep(flow.c_str()), active);
    EXPECT_EQ(GetControlStatus(), status == 2);
    EXPECT_EQ(UpdatedFlowStep(flow.c_str(), 0), 1);
    EXPECT_EQ(UpdatedStepStatus(flow.c_str(), "Reach", 0), 1);
    EXPECT_EQ(SetStepStatus(flow.c_str(), 0, 1), 1);
    EXPECT_EQ(InitInnerFlow("r", flow.c_str(), 1), 1);
    EXPECT_EQ(StepCallCompleted("robot.other", 0), 1);
    EXPECT_EQ(ExecuteStep("robot.other", 0), -1);
    EXPECT_EQ(MoveToStep("robot.other", "A"), -1);
    EXPECT_EQ(NotifyStepAlert(flow.c_str(), 0, "Reach", "hot"), -4);  // no server
    EXPECT_EQ(AbortController("nobody", "a", "b"), 0);
    EXPECT_EQ(ReleaseController("nobody", "a", "b"), 0);
    char* state = nullptr;
    const int32_t length = GetGlobalStateReport(&state);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(length, static_cast<int32_t>(std::string_view(state).size()));
    EXPECT_THAT(state, HasSubstr(R"("flows":2,)"));
  };
  ON_STEP->set([&](const std::string& flow, int32_t step) {
    call_everything(flow, 2, step + 1);
    EXPECT_EQ(MoveToNextStep(flow.c_str(), "Reach"), -200);
    if (step == 1) {
      EXPECT_EQ(CompleteFlow(flow.c_str()), 1);
    }
    return 1;
  });
  ON_END->set([&](const std::string& flow) {
    call_everything(flow, 0, 1);
    EXPECT_EQ(PushFlow(nullptr, "repo", "robot.other", flow_spec("robot.other", {"A"}).c_str()), 1);
  });
  ASSERT_EQ(set_status("robot.arm", 2), 1);
  ASSERT_TRUE(wait_for_step("robot.arm", 0));
  ASSERT_EQ(move_on("robot.arm", "Reach"), 1);
  EXPECT_EQ(GetFlowStatus("robot.arm"), 0);
  EXPECT_EQ(FLOW_ENDS->items().size(), 1U);
}

TEST_F(Runs, TheNextStepIsNamedByItsPredecessorBeforeListOrder) {
  ASSERT_EQ(PushFlow(nullptr, "repo", "cell",
                     R"({"name":"cell","steps":[{"NM":"End","IDX":3,"PREV":"Start"},)"
                     R"({"NM":"Start","IDX":1,"PREV":""},{"NM":"Never","IDX":2,"PREV":"End"}]})"),
            1);
  ASSERT_EQ(set_status("cell", 2), 1);
  ASSERT_TRUE(wait_for_step("cell", 1));
  EXPECT_EQ(MoveToNextStep("cell", "Start"), 1);
  EXPECT_EQ(STEP_CALLS->items().back().step, 0);
  EXPECT_EQ(MoveToStep("cell", "Nowhere"), -3);
  EXPECT_EQ(MoveToStep("cell", "Start"), 1);  // moved on from: not run again
  EXPECT_EQ(STEP_CALLS->items().size(), 2U);
}

TEST_F(Runs, AStepControlFromInsideTheStepCallbackIsRefusedAndChangesNothing) {
  push_flow("oven", {"Heat", "Cool"});
  ON_STEP->set([](const std::string& flow, int32_t step) {
    if (step == 0) {
      EXPECT_EQ(MoveToNextStep(flow.c_str(), "Heat"), -200);
      EXPECT_EQ(ExecuteStep(flow.c_str(), 1), -200);
      EXPECT_EQ(GetFlowStatus(flow.c_str()), 2);
    }
    return 1;
  });
  ASSERT_EQ(set_status("oven", 2), 1);
  ASSERT_TRUE(wait_for_step("oven", 0));
  ASSERT_EQ(move_on("oven", "Heat"), 1);
  EXPECT_EQ(STEP_CALLS->items().size(), 2U);
}

TEST_F(Runs, ACompletionReportWithoutMovingOnRepeatsTheStep) {
  push_flow("dryer", {"Dry", "Done"});
  ASSERT_EQ(set_status("dryer", 2), 1);
  ASSERT_TRUE(wait_for_step("dryer", 0));
  EXPECT_EQ(StepCallCompleted("dryer", 0), 1);
  ASSERT_TRUE(wait_for_step("dryer", 0, 2));
  EXPECT_TRUE(wait_for_log("flow:dryer trace:1   Step:0 Re-execution succeeded"));
  // Once moved on from, a report repeats nothing. The step after it is reported without moving
  // on, twice, so that its two repetitions come well after the one that must not.
  ASSERT_EQ(move_on("dryer", "Dry"), 1);
  EXPECT_EQ(StepCallCompleted("dryer", 0), 1);
  for (size_t times = 2; times <= 3; ++times) {
    ASSERT_EQ(execute_once_free("dryer", 1), 1);  // its callback is over
    EXPECT_EQ(StepCallCompleted("dryer", 1), 1);
    ASSERT_TRUE(wait_for_step("dryer", 1, times));
  }
  size_t dry = 0;
  for (const auto& call : STEP_CALLS->items()) dry += call.step == 0;
  EXPECT_EQ(dry, 2U);
  EXPECT_EQ(StepCallCompleted("dryer", 0), 1);
  EXPECT_TRUE(wait_for_log("StepCallCompleted ignored: step execution time tracking missing"));
  EXPECT_EQ(StepCallCompleted(nullptr, 0), -1);
}

// A start of an executing flow ends its run and begins a new one at its first step, with a trace
// id of its own: nothing of the old run blocks the new one.
TEST_F(Runs, ARestartOfAnExecutingFlowBeginsANewRun) {
  push_flow("router", {"Cut", "Drill", "Mill"});
  ASSERT_EQ(set_status("router", 2), 1);
  ASSERT_TRUE(wait_for_step("router", 0));
  ASSERT_EQ(move_on("router", "Cut"), 1);
  ASSERT_EQ(set_status("router", 2), 1);
  ASSERT_TRUE(wait_for_step("router", 0, 2));
  EXPECT_EQ(GetFlowStatus("router"), 2);
  // The new run's first step ran on a flow thread; once it has returned, the host moves it on.
  EXPECT_EQ(move_on("router", "Cut"), 1);
  EXPECT_EQ(MoveToNextStep("router", "Drill"), 1);
  EXPECT_EQ(MoveToNextStep("router", "Mill"), -1);
  EXPECT_TRUE(wait_for_log("flow:router trace:2 Last step Done"));
  std::vector<int32_t> steps;
  for (const auto& call : STEP_CALLS->items()) steps.push_back(call.step);
  EXPECT_THAT(steps, testing::ElementsAre(0, 1, 0, 1, 2));
  ASSERT_EQ(FLOW_ENDS->wait_for_count(1).size(), 1U);
  EXPECT_EQ(FLOW_STARTS->items().size(), 1U);  // a restart is no new start for the host
  EXPECT_THAT(LOG_LINES->items(),
              testing::Not(testing::Contains(testing::HasSubstr("STEP ERR Blocked"))));
}

TEST_F(Runs, AStepThatOutlivesItsTimeoutStopsTheFlow) {
  push_flow("mixer", {"Mix:50", "Pour"});
  ASSERT_EQ(set_status("mixer", 2), 1);
  const auto issues = FLOW_ISSUES->wait_for_count(1);
  ASSERT_EQ(issues.size(), 1U);
  EXPECT_EQ(issues[0].kind, 1);
  EXPECT_EQ(issues[0].code, 3);
  EXPECT_EQ(GetFlowStatus("mixer"), 3);
  EXPECT_TRUE(wait_for_log("ALARM mixer trace:1   Step:0 TIMEOUT | timeout=50ms"));
  // Started again, the flow begins a new run.
  EXPECT_EQ(set_status("mixer", 2), 1);
  ASSERT_TRUE(wait_for_step("mixer", 0, 2));
}

// The first visit's watchdog is void once the visit was moved on from and reported; the second
// visit has its full time.
TEST_F(Runs, AStepVisitedAgainGetsItsWholeTimeout) {
  push_flow("press", {"Clamp:400", "Hold"});
  ASSERT_EQ(set_status("press", 2), 1);
  ASSERT_TRUE(wait_for_step("press", 0));
  ASSERT_EQ(move_on("press", "Clamp"), 1);
  EXPECT_EQ(StepCallCompleted("press", 0), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the second visit comes later
  const auto revisited = std::chrono::steady_clock::now();
  EXPECT_EQ(MoveToStep("press", "Clamp"), 1);
  ASSERT_EQ(FLOW_ISSUES->wait_for_count(1).size(), 1U);
  EXPECT_GE(std::chrono::steady_clock::now() - revisited, std::chrono::milliseconds(400));
  EXPECT_EQ(GetFlowStatus("press"), 3);
}

TEST_F(Runs, ATimeoutOfTheLargestValueNeverFiresAtOnce) {
  push_flow("kiln", {"Fire:9223372036854775807", "Cool:0"});
  ASSERT_EQ(set_status("kiln", 2), 1);
  ASSERT_TRUE(wait_for_step("kiln", 0));
  ASSERT_EQ(move_on("kiln", "Fire"), 1);
  EXPECT_TRUE(wait_for_log("MoveToNextStep result: flow=kiln, current=Fire → ret=1"));
  EXPECT_EQ(GetFlowStatus("kiln"), 2);
  EXPECT_EQ(MoveToNextStep("kiln", "Cool"), -1);
  ASSERT_EQ(FLOW_ENDS->wait_for_count(1).size(), 1U);
  EXPECT_EQ(FLOW_ISSUES->items().size(), 0U);
}

// The host restarts the flow while the next step runs; the first step of the new run must not be
// blocked by the old run's late mark.
TEST_F(Runs, WorkOfAnEarlierRunLeavesTheNextAlone) {
  push_flow("saw", {"Cut", "Sand"});
  ON_STEP->set([](const std::string& flow, int32_t step) {
    if (step == 1 && STEP_CALLS->items().size() == 2) {
      EXPECT_EQ(set_status(flow, 3), 1);
      EXPECT_EQ(set_status(flow, 2), 1);
    }
    return 1;
  });
  ASSERT_EQ(set_status("saw", 2), 1);
  ASSERT_TRUE(wait_for_step("saw", 0));
  ASSERT_EQ(move_on("saw", "Cut"), 1);
  EXPECT_TRUE(wait_for_step("saw", 0, 2));
}

TEST_F(Runs, ARestartFromTheFlowFinishedCallbackKeepsItsRun) {
  push_flow("lathe", {"Turn"});
  ON_END->set([](const std::string& flow) {
    if (FLOW_ENDS->items().empty()) {
      EXPECT_EQ(set_status(flow, 2), 1);
    }
  });
  ASSERT_EQ(set_status("lathe", 2), 1);
  ASSERT_TRUE(wait_for_step("lathe", 0));
  ASSERT_EQ(move_on("lathe", "Turn"), -1);
  ASSERT_TRUE(wait_for_step("lathe", 0, 2));
  EXPECT_EQ(GetFlowStatus("lathe"), 2);
  ASSERT_EQ(move_on("lathe", "Turn"), -1);
  EXPECT_EQ(FLOW_ENDS->wait_for_count(2).size(), 2U);
  EXPECT_TRUE(eventually([] { return GetFlowStatus("lathe") == 0; }));
}

// The issue callback restarts the flow and runs its first step to the end; what the new run has
// recorded must survive the callback's return.
TEST_F(Runs, ARestartFromTheFlowIssueCallbackKeepsItsRun) {
  push_flow("drill", {"Bore", "Ream"});
  ON_ISSUE->set([](const std::string& flow) {
    if (!FLOW_ISSUES->items().empty()) return;
    EXPECT_EQ(set_status(flow, 2), 1);
    EXPECT_TRUE(wait_for_step(flow, 0, 2));
    EXPECT_EQ(move_on(flow.c_str(), "Bore"), 1);
    EXPECT_EQ(StepCallCompleted(flow.c_str(), 0), 1);
  });
  ASSERT_EQ(set_status("drill", 2), 1);
  ASSERT_TRUE(wait_for_step("drill", 0));
  ASSERT_EQ(set_status("drill", 3), 1);
  EXPECT_EQ(GetFlowStatus("drill"), 2);
  EXPECT_EQ(MoveToNextStep("drill", "Ream"), -1);
  const auto ends = FLOW_ENDS->wait_for_count(1);
  ASSERT_EQ(ends.size(), 1U);
  EXPECT_THAT(ends[0].report, HasSubstr(R"("Name":"Bore")"));
}

// The host starts the flow again from inside its log callback just after a stop was decided: the
// issue's report shows the steps of the run that was stopped, not those of the one begun since.
TEST_F(Runs, AStopsReportShowsTheStoppedRunAlsoWhenAnotherHasBegun) {
  push_flow("cutter", {"Cut", "Trim"});
  ASSERT_EQ(set_status("cutter", 2), 1);
  ASSERT_TRUE(wait_for_step("cutter", 0));
  ASSERT_EQ(move_on("cutter", "Cut"), 1);
  EXPECT_EQ(StepCallCompleted("cutter", 0), 1);
  // The line that the host acts on is a debug line.
  const logger::Level threshold = logger::THRESHOLD.exchange(logger::Level::Debug);
  SetSysMessageCallback([](const char* level, const char* message) {
    LOG_LINES->add(std::string(level) + " " + message);
    static std::atomic<bool> restarted{false};
    if (contains(message, "Handling status side effects: flow=cutter") &&
        contains(message, "status=Stopped") && !restarted.exchange(true)) {
      EXPECT_EQ(set_status("cutter", 2), 1);
    }
  });
  ASSERT_EQ(set_status("cutter", 3), 1);
  const auto issues = FLOW_ISSUES->wait_for_count(1);
  logger::THRESHOLD = threshold;
  capture_log();
  ASSERT_EQ(issues.size(), 1U);
  EXPECT_THAT(LOG_LINES->items(), testing::Contains(HasSubstr("Handling status side effects")));
  EXPECT_THAT(issues[0].report, HasSubstr(R"("Name":"Cut")"));
  EXPECT_EQ(GetFlowStatus("cutter"), 2);
  EXPECT_EQ(set_status("cutter", 3), 1);
}

// A flow-issue callback that pushes the flow again has not restarted it: the stop still happens,
// and the stopped run's completed times go.
TEST_F(Runs, APushFromTheFlowIssueCallbackLetsTheStopHappen) {
  push_flow("sander", {"Rough", "Fine"});
  ON_ISSUE->set([](const std::string& flow) {
    EXPECT_EQ(PushFlow(nullptr, "repo", flow.c_str(), flow_spec(flow, {"Rough", "Fine"}).c_str()),
              1);
  });
  ASSERT_EQ(set_status("sander", 2), 1);
  ASSERT_TRUE(wait_for_step("sander", 0));
  ASSERT_EQ(move_on("sander", "Rough"), 1);
  EXPECT_EQ(StepCallCompleted("sander", 0), 1);
  char* state = nullptr;
  GetGlobalStateReport(&state);
  ASSERT_THAT(state, HasSubstr(R"("completed_step_times":1,)"));
  ASSERT_EQ(set_status("sander", 3), 1);
  GetGlobalStateReport(&state);
  EXPECT_THAT(state, HasSubstr(R"("completed_step_times":0,)"));
  EXPECT_EQ(GetFlowStatus("sander"), 0);
}

// A last step that the host reported before moving on keeps the times of that report.
TEST_F(Runs, ALastStepReportedBeforeTheEndKeepsItsTimes) {
  push_flow("glue", {"Apply"});
  ON_STEP->set([](const std::string&, int32_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a step that takes time
    return 1;
  });
  ASSERT_EQ(set_status("glue", 2), 1);
  ASSERT_TRUE(wait_for_step("glue", 0));
  ASSERT_EQ(execute_once_free("glue", 0), 1);  // the step has returned
  EXPECT_EQ(StepCallCompleted("glue", 0), 1);
  EXPECT_EQ(MoveToNextStep("glue", "Apply"), -1);
  const auto ends = FLOW_ENDS->wait_for_count(1);
  ASSERT_EQ(ends.size(), 1U);
  const auto report = nlohmann::json::parse(ends[0].report);
  ASSERT_EQ(report.size(), 1U);
  EXPECT_LT(report[0]["Since"].get<uint64_t>(), report[0]["End"].get<uint64_t>());
  EXPECT_EQ(ends[0].start, report[0]["Since"].get<uint64_t>());
}

TEST_F(Runs, CompleteFlowEndsARunAtOnce) {
  push_flow("pump", {"Fill", "Drain"});
  ASSERT_EQ(set_status("pump", 2), 1);
  ASSERT_TRUE(wait_for_step("pump", 0));
  EXPECT_EQ(CompleteFlow("pump"), 1);
  EXPECT_EQ(GetFlowStatus("pump"), 0);
  const auto ends = FLOW_ENDS->items();
  ASSERT_EQ(ends.size(), 1U);
  EXPECT_EQ(ends[0].start, ends[0].end);
  // CompleteFlow names no caller: the callback carries none, whatever ran on this thread before.
  EXPECT_EQ(ends[0].context, "");
  EXPECT_EQ(CompleteFlow("nothing"), 1);
  EXPECT_TRUE(wait_for_log("FLOW_OP CompleteFlow sync: flow not found in FLOWS: flow=nothing"));
}

TEST_F(Runs, AFlowWithoutStepsStaysExecuting) {
  ASSERT_EQ(PushFlow(nullptr, "repo", "empty", R"({"name":"empty","steps":[]})"), 1);
  ASSERT_EQ(set_status("empty", 2), 1);
  EXPECT_TRUE(wait_for_log("FLOW_OP ERR Cannot start: flow has no steps: flow=empty, trace=1"));
  EXPECT_EQ(GetFlowStatus("empty"), 2);
}

TEST_F(Runs, WithoutAStepCallbackAStepFails) {
  SetExecuteStepCallback(nullptr);
  push_flow("idle", {"One", "Two"});
  ASSERT_EQ(set_status("idle", 2), 1);
  EXPECT_TRUE(
      wait_for_log("flow:idle trace:1 ExecuteStepCallback not registered! flow=idle, step=1"));
  EXPECT_TRUE(wait_for_log("ERROR Step execution failed or callback not registered: flow=idle"));
  EXPECT_EQ(ExecuteStep("idle", 0), 1);  // still marked executing
  ASSERT_EQ(execute_once_free("idle", 1), -1);
  EXPECT_EQ(ExecuteStep("idle", 2), -1);
  EXPECT_EQ(ExecuteStep("ghost", 0), -2);
  EXPECT_EQ(ExecuteStep(nullptr, 0), -2);
}

}  // namespace
}  // namespace zolt::test
