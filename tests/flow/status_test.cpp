// The status machine, controllers and the flow table, through the exports.
#include <atomic>
#include <functional>
#include <thread>

#include "base/clock.h"
#include "base/text.h"
#include "flow/status.h"
#include "host.h"
#include "support/host_log.h"

namespace zolt::test {
namespace {

using flow::FlowStatus;
using flow::StatusKind;

// These tests drive the flow status machine through the exported functions and check the returned
// codes, the status left behind, the log lines and the callbacks that the host receives. Most push
// a flow, which files it as Idle, then request transitions and read the result back. The fixture
// captures the log and registers the callbacks before each test, and the recorders it feeds are
// shared, so tests that loop over cases compare counts taken before and after. The mapping between
// numeric codes and status texts needs no host, so it is tested without the fixture.
class Statuses : public testing::Test {
 protected:
  Statuses() {
    capture_log();
    register_flow_callbacks();
  }
};

TEST(StatusCodes, MapBetweenTheirForms) {
  struct Case {
    int32_t code_in;
    int32_t code_out;
    const char* server_name;
    const char* log_text;
  };
  // Codes outside 0 to 6 become Idle instead of failing: 7 and -1 both come back as 0. A code
  // carries no detail, so Executing starts at step 0 and Failed gets a default message.
  for (const Case& c :
       {Case{0, 0, "idle", "Idle"}, Case{1, 1, "initialization", "Initializing"},
        Case{2, 2, "executing", "Executing { step_index: 0 }"}, Case{3, 3, "stopped", "Stopped"},
        Case{4, 4, "canceled", "Canceled"}, Case{5, 5, "failed", "Failed(\"Unknown error\")"},
        Case{6, 6, "success", "Success"}, Case{7, 0, "idle", "Idle"},
        Case{-1, 0, "idle", "Idle"}}) {
    const FlowStatus status = FlowStatus::from_code(c.code_in);
    EXPECT_EQ(status.code(), c.code_out) << c.code_in;
    EXPECT_EQ(status.server_name(), c.server_name) << c.code_in;
    EXPECT_EQ(status.log_text(), c.log_text) << c.code_in;
  }
  // Equality covers the message as well as the kind: both sides are Failed, but code 5 brings
  // "Unknown error", not "x".
  EXPECT_FALSE(FlowStatus::from_code(5) ==
               (FlowStatus{.kind = StatusKind::Failed, .message = "x"}));
}

// Each row: the codes that take a fresh flow to a status, a request, and its answer.
TEST_F(Statuses, TheRulesDecideEachTransition) {
  struct Case {
    std::vector<int32_t> path;
    int32_t request;
    int32_t expected;
    int32_t status_after;
  };
  // A refused request returns -102 and leaves the status as it was. Out-of-range codes are judged
  // as Idle: 9 is refused from Executing, as 0 is, while -1 is accepted from Success and ends at
  // 0. Repeating the current status is accepted, as in Stopped to Stopped.
  const std::vector<Case> cases = {
      {{}, 3, -102, 0},  {{}, 0, 1, 0},        {{}, 1, 1, 1},      {{1}, 6, -102, 1},
      {{1}, 0, -102, 1}, {{2}, 0, -102, 2},    {{2}, 6, 1, 6},     {{2, 6}, 0, 1, 0},
      {{2, 3}, 3, 1, 3}, {{2, 3}, 4, -102, 3}, {{2, 4}, 2, 1, 2},  {{5}, 5, 1, 5},
      {{5}, 3, -102, 5}, {{2}, 9, -102, 2},    {{2, 6}, -1, 1, 0}, {{2}, 2, 1, 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = fmt::format("flow{}", n++);
    push_flow(name, {"A"});
    // Each step of the path must be accepted, or the request below would be judged from the wrong
    // status. Some rows leave their flow executing; names without a dot do not block one another's
    // starts.
    for (const int32_t code : c.path) ASSERT_EQ(set_status(name, code), 1) << name;
    EXPECT_EQ(set_status(name, c.request), c.expected) << name;
    EXPECT_EQ(GetFlowStatus(name.c_str()), c.status_after) << name;
  }
  EXPECT_EQ(set_status("unknown", 2), -4);
  EXPECT_EQ(GetFlowStatus("unknown"), -4);
  EXPECT_EQ(GetFlowStatus(nullptr), -4);
  EXPECT_TRUE(
      wait_for_log("FLOW_OP Invalid transition: flow=flow0, trace=0, error=State "
                   "transition failed: idle -> Stopped"));
}

// A start is told to the host on the thread that asked for it, with the status and the caller;
// a stop, a cancel and a failure each with their kind and code.
TEST_F(Statuses, TheFlowCallbacksTellStartsAndIssues) {
  push_flow("start.a", {"A"});
  // The clock is read before and after the call, so the time given to the callback must lie
  // between the two readings.
  const auto before = static_cast<uint64_t>(now_ms());
  ASSERT_EQ(UpdatedFlowStatus("start.a", 2, "Panel", "Start"), 1);
  const auto starts = FLOW_STARTS->items();  // on this thread, so already there
  ASSERT_EQ(starts.size(), 1U);
  EXPECT_EQ(starts[0].flow, "start.a");
  EXPECT_EQ(starts[0].status, 2);
  EXPECT_EQ(starts[0].context, "Panel.Start");
  EXPECT_GE(starts[0].time, before);
  EXPECT_LE(starts[0].time, static_cast<uint64_t>(now_ms()));
  // A restart of the executing flow is no new start for the host.
  ASSERT_EQ(UpdatedFlowStatus("start.a", 2, "Panel", "Again"), 1);
  EXPECT_EQ(FLOW_STARTS->items().size(), 1U);

  struct Case {
    int32_t request;
    int32_t kind;
    int32_t code;
  };
  int n = 0;
  for (const Case& c : {Case{3, 1, 3}, Case{4, 2, 4}, Case{5, 3, 5}}) {
    // The three flows share the controller "issue", so each can start only because the case before
    // ended its own run.
    const std::string flow = fmt::format("issue.f{}", n++);
    SCOPED_TRACE(flow);
    push_flow(flow, {"A"});
    ASSERT_EQ(set_status(flow, 2), 1);
    // Issues pile up over the cases, so the count is taken first. There is no wait after the
    // request: the callback must have run by the time it returns.
    const size_t seen = FLOW_ISSUES->items().size();
    const auto from = static_cast<uint64_t>(now_ms());
    ASSERT_EQ(set_status(flow, c.request), 1);
    const auto to = static_cast<uint64_t>(now_ms());
    const auto issues = FLOW_ISSUES->items();
    ASSERT_EQ(issues.size(), seen + 1);
    EXPECT_EQ(issues.back().flow, flow);
    EXPECT_EQ(issues.back().kind, c.kind);
    EXPECT_EQ(issues.back().code, c.code);
    EXPECT_EQ(issues.back().context, "Test.Host");
    EXPECT_GE(issues.back().time, from);
    EXPECT_LE(issues.back().time, to);
  }
}

TEST_F(Statuses, AControllerHasOneExecutingFlow) {
  // The controller is the part before the last dot: cell1 and cell2 share "plant", while
  // plant.x.cell2 belongs to "plant.x" and runs beside them.
  for (const char* name : {"plant.cell1", "plant.cell2", "plant.x.cell2", "solo"}) {
    push_flow(name, {"A"});
  }
  EXPECT_FALSE(GetControlStatus());
  ASSERT_EQ(set_status("plant.cell2", 2), 1);
  EXPECT_EQ(set_status("plant.cell1", 2), -200);
  EXPECT_TRUE(wait_for_log("cannot start while plant.cell2 is executing (controller=plant)"));
  EXPECT_EQ(set_status("plant.x.cell2", 2), 1);
  EXPECT_EQ(set_status("solo", 2), 1);
  // The flow does not exist, yet the answer is -200 and not -4: the controller is checked before
  // the flow is looked up. The same holds for -201 under the lock below.
  EXPECT_EQ(set_status("plant.absent", 2), -200);
  EXPECT_TRUE(GetControlStatus());

  // Locking cancels the controller's executing flow and then refuses starts with -201 until the
  // release. A second release finds no lock and returns 0.
  EXPECT_EQ(LockController("plant", "Line", "Panel"), 1);
  EXPECT_EQ(GetFlowStatus("plant.cell2"), 4);
  EXPECT_EQ(set_status("plant.cell1", 2), -201);
  EXPECT_EQ(set_status("plant.absent", 2), -201);
  const auto issues = FLOW_ISSUES->wait_for_count(1);
  ASSERT_EQ(issues.size(), 1U);
  EXPECT_EQ(issues[0].kind, 2);
  EXPECT_EQ(issues[0].context, "Line.Panel");
  EXPECT_EQ(ReleaseController("plant", nullptr, nullptr), 1);
  EXPECT_EQ(ReleaseController("plant", nullptr, nullptr), 0);
  EXPECT_EQ(set_status("plant.cell1", 2), 1);
  EXPECT_EQ(AbortController("plant", nullptr, nullptr), 1);
  // A flow without a dot is not reached by using its own name as a controller, so nothing is
  // canceled and solo goes on executing.
  EXPECT_EQ(AbortController("solo", nullptr, nullptr), 0);
  EXPECT_EQ(GetFlowStatus("solo"), 2);
  EXPECT_TRUE(GetControlStatus());
  ASSERT_EQ(set_status("solo", 3), 1);
  ASSERT_EQ(set_status("plant.x.cell2", 3), 1);
  EXPECT_FALSE(GetControlStatus());
}

// What the host does on a log line, from inside the log callback.
inline constinit Lazy<Guarded<std::function<void(std::string_view)>>> ON_LOG_LINE;

// The host stops or starts again, from inside the abort's own line, the flow that it is about to
// cancel: the abort cancels only the run that it chose, while that still executes.
TEST_F(Statuses, AnAbortCancelsOnlyTheRunItChoseAndCountsWhatItCanceled) {
  // This replaces the callback that the fixture installed, so it must go on filling LOG_LINES
  // itself before it runs the hook.
  SetSysMessageCallback([](const char* level, const char* message) {
    LOG_LINES->add(std::string(level) + " " + message);
    if (const auto hook = ON_LOG_LINE->get()) hook(message);
  });
  struct Case {
    std::string flow;
    int32_t meanwhile;
    int32_t status_after;
  };
  // In mill.a the chosen run is stopped; in mill.b the flow executes again, but in a new run.
  // Either way the abort must count 0 and leave the status alone.
  for (const Case& c : {Case{"mill.a", 3, 3}, Case{"mill.b", 2, 2}}) {
    SCOPED_TRACE(c.flow);
    push_flow(c.flow, {"A"});
    ASSERT_EQ(set_status(c.flow, 2), 1);
    ON_LOG_LINE->set([&](std::string_view line) {
      if (contains(line, "try to abort flow: flow=" + c.flow)) {
        EXPECT_EQ(set_status(c.flow, c.meanwhile), 1);
      }
    });
    EXPECT_EQ(AbortController("mill", nullptr, nullptr), 0);
    // The hook refers to this case's data, so it is removed before the case ends.
    ON_LOG_LINE->set(nullptr);
    EXPECT_EQ(GetFlowStatus(c.flow.c_str()), c.status_after);
    // Both flows belong to "mill", so this one must not be left executing when the next case
    // starts.
    ASSERT_EQ(set_status(c.flow, 3), 1);
  }
  for (const auto& issue : FLOW_ISSUES->items()) EXPECT_NE(issue.kind, 2);  // nothing canceled
}

TEST_F(Statuses, OfConcurrentStartsOfOneControllerExactlyOneWins) {
  constexpr int FLOWS = 8;
  for (int i = 0; i < FLOWS; ++i) push_flow(fmt::format("line.f{}", i), {"A"});
  std::atomic<int> won = 0;
  std::atomic<int> refused = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < FLOWS; ++i) {
    threads.emplace_back([&, i] {
      // A result other than 1 or -200 adds 0 to the refused count, so the totals below would fall
      // short of 1 and 7.
      const int32_t result = set_status(fmt::format("line.f{}", i), 2);
      (result == 1 ? won : refused) += result == 1 || result == -200;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(won, 1);
  EXPECT_EQ(refused, FLOWS - 1);
}

TEST_F(Statuses, AStartFromTheIssueCallbackOfALockIsRefused) {
  push_flow("bay.one", {"A"});
  // The callback runs while the lock cancels the flow. Getting -201 shows that the lock is already
  // in force by then, so no start can slip in.
  ON_ISSUE->set([](const std::string& flow) { EXPECT_EQ(set_status(flow, 2), -201); });
  ASSERT_EQ(set_status("bay.one", 2), 1);
  EXPECT_EQ(LockController("bay", "a", "b"), 1);
  EXPECT_EQ(FLOW_ISSUES->items().size(), 1U);
  EXPECT_EQ(GetFlowStatus("bay.one"), 4);
}

TEST_F(Statuses, PushingReplacesAFlowAndRefusesBadSpecs) {
  push_flow("mill", {"A"});
  ASSERT_EQ(set_status("mill", 2), 1);
  // A push under the same name replaces even an executing flow: the status is Idle again and the
  // cursor is back at the first step, which ActiveStep reports as 1.
  push_flow("mill", {"A", "B"});
  EXPECT_EQ(GetFlowStatus("mill"), 0);
  EXPECT_EQ(ActiveStep("mill"), 1);

  const std::string step = R"({"NM":"A","IDX":1})";
  // The spec is built to exactly 1048576 bytes, the largest accepted. The loop stops early enough
  // for the closing "]}" to fit, and spaces fill the rest; one more space makes 1048577 and is
  // refused.
  std::string big = R"({"name":"big","steps":[)" + step;
  while (big.size() < 1024 * 1024 - 2 - step.size() - 1) big += "," + step;
  big += "]}";
  big.append(1024 * 1024 - big.size(), ' ');
  EXPECT_EQ(PushFlow(nullptr, "repo", "big", big.c_str()), 1);
  big += ' ';
  EXPECT_EQ(PushFlow(nullptr, "repo", "big2", big.c_str()), -44);
  EXPECT_TRUE(
      wait_for_log("[PUSH] Flow spec too large: repo=repo, name=big2, size=1048577 bytes "
                   "(max 1048576)"));
  for (const char* spec : {"", R"({"name":"x"})", R"({"name":"x","steps":[]} {})", "[1,2"}) {
    EXPECT_EQ(PushFlow(nullptr, "repo", "bad", spec), -44) << spec;
  }
  EXPECT_EQ(PushFlow(nullptr, "repo", "bad", nullptr), -44);
  // A refused push files nothing under its name.
  EXPECT_EQ(GetFlowStatus("bad"), -4);

  // A flow is filed under the name it was pushed with, not the one in its JSON.
  ASSERT_EQ(PushFlow(nullptr, "repo", "A", R"({"name":"B","steps":[]})"), 1);
  EXPECT_EQ(GetFlowStatus("A"), 0);
  EXPECT_EQ(GetFlowStatus("B"), -4);

  // A size of 0 is taken as 1024, as the log line shows.
  EXPECT_EQ(InitInnerFlow("r", "mill", 0), 1);
  EXPECT_TRUE(wait_for_log("Initialized inner flow: mill with size: 1024"));
  EXPECT_EQ(InitInnerFlow("r", "none", 5), -1);
  EXPECT_EQ(ClearFlow(nullptr), 1);
  EXPECT_EQ(GetFlowStatus("mill"), -4);
}

TEST_F(Statuses, StepStatusMovesTheCursor) {
  push_flow("conveyor", {"A", "B", "C"});
  EXPECT_EQ(SetStepStatus("conveyor", -1, 2), -1);
  // With three steps, index 3 is still accepted and 4 is not.
  EXPECT_EQ(SetStepStatus("conveyor", 4, 2), -1);
  EXPECT_EQ(SetStepStatus("conveyor", 3, 7), 1);
  EXPECT_EQ(SetStepStatus("nothing", 0, 2), -4);
  ASSERT_EQ(set_status("conveyor", 2), 1);
  ASSERT_TRUE(wait_for_step("conveyor", 0));
  // The index passed stays 0, yet each success moves the cursor on by one from where it stands.
  // After three it is past the last step with the flow still executing; the fourth ends the run
  // and resets the cursor.
  for (int32_t cursor = 1; cursor <= 3; ++cursor) {
    EXPECT_EQ(SetStepStatus("conveyor", 0, 2), 1);
    EXPECT_EQ(ActiveStep("conveyor"), cursor + 1);
  }
  EXPECT_EQ(GetFlowStatus("conveyor"), 2);
  EXPECT_EQ(SetStepStatus("conveyor", 0, 2), 1);
  EXPECT_EQ(GetFlowStatus("conveyor"), 0);
  EXPECT_EQ(ActiveStep("conveyor"), 1);

  // The cursor is set without a range check. ActiveStep adds one, so the largest value wraps to
  // the smallest.
  EXPECT_EQ(UpdatedFlowStep("conveyor", 2147483647), 1);
  EXPECT_EQ(ActiveStep("conveyor"), -2147483648);
  EXPECT_EQ(UpdatedFlowStep("conveyor", 99), 1);
  EXPECT_EQ(ActiveStep("conveyor"), 100);
  EXPECT_EQ(UpdatedFlowStep("nothing", 1), -4);
  // The unknown name is refused, but the call still brings the cursor from 99 back to 0.
  EXPECT_EQ(UpdatedStepStatus("conveyor", "Z", 2), -1);
  EXPECT_EQ(ActiveStep("conveyor"), 1);  // past the end, it wraps
  EXPECT_EQ(UpdatedStepStatus("conveyor", "B", 2), 1);
  EXPECT_EQ(ActiveStep("conveyor"), 2);
  EXPECT_EQ(ActiveStep("nothing"), -4);
  // An initializing flow reports 0, which no cursor at a real step gives.
  ASSERT_EQ(set_status("conveyor", 1), 1);
  EXPECT_EQ(ActiveStep("conveyor"), 0);
}

}  // namespace
}  // namespace zolt::test
