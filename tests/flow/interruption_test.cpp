// A run interrupted at each moment where work of the run is in flight: what the move answers, which
// steps the host is asked to perform, what the server hears and in which order, and the status
// that the flow is left with.
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "base/text.h"
#include "host.h"
#include "standin/server.h"
#include "support/host_log.h"
#include "support/temporary_home.h"

namespace zolt::test {
namespace {

using standin::Method;

using LogHook = std::function<void(const std::string& line)>;
inline constinit Lazy<Guarded<LogHook>> ON_LOG;

// The log as `capture_log` records it, and a hook that may act from inside the log callback, on
// the thread that wrote the line.
void capture_log_with_hook() {
  NewLogger("test", 0, 0, 0);
  SetSysMessageCallback([](const char* level, const char* message) {
    std::string line = std::string(level) + " " + message;
    LOG_LINES->add(line);
    if (const LogHook hook = ON_LOG->get()) hook(line);
  });
}

enum class Interruption { Stop, StopThenStart, ExecutingAgain, Clear, ClearThenPush, Push };
enum class Moment { MoveWaitsOnFinished, EndGap, FlowFinishedCallback, FlowIssueCallback };

std::string_view name_of(Interruption interruption) {
  static constexpr std::string_view NAMES[] = {"stop",  "stop then start", "executing again",
                                               "clear", "clear then push", "push"};
  return NAMES[static_cast<size_t>(interruption)];
}
std::string_view name_of(Moment moment) {
  static constexpr std::string_view NAMES[] = {
      "while a move waits on Finished", "in the gap before the run's end",
      "from the flow-finished callback", "from the flow-issue callback"};
  return NAMES[static_cast<size_t>(moment)];
}

// The steps of every flow here; the move is always from the first.
std::vector<std::string> steps_for(Moment moment) {
  const bool last = moment == Moment::EndGap || moment == Moment::FlowFinishedCallback;
  return last ? std::vector<std::string>{"First"} : std::vector<std::string>{"First", "Second"};
}

// Whether each call gave what it gives at that moment. From the flow-finished callback the flow is
// Idle, and a stop is refused.
bool interrupt(const std::string& flow, Moment moment, Interruption interruption) {
  const auto push = [&] {
    return PushFlow(nullptr, "repo", flow.c_str(), flow_spec(flow, steps_for(moment)).c_str()) == 1;
  };
  const int32_t stopped = moment == Moment::FlowFinishedCallback ? -102 : 1;
  switch (interruption) {
    case Interruption::Stop: return set_status(flow, 3) == stopped;
    case Interruption::StopThenStart: {
      const bool stop = set_status(flow, 3) == stopped;
      return set_status(flow, 2) == 1 && stop;
    }
    case Interruption::ExecutingAgain: return set_status(flow, 2) == 1;
    case Interruption::Clear: return ClearFlow("repo") == 1;
    case Interruption::ClearThenPush: return ClearFlow("repo") == 1 && push();
    case Interruption::Push: return push();
  }
  return false;
}

struct Row {
  Moment moment;
  Interruption interruption;
  // The move from the first step; empty where the moment has none.
  std::optional<int32_t> moved;
  // Whether the move logs that its run has ended.
  bool ignored;
  // The steps that the host is asked to perform, in order.
  std::vector<int32_t> steps;
  // What the server hears of the flow through its report queue: statuses, and "end N" for the end
  // of step N. A start of a step is seen as its step callback.
  std::vector<std::string> reports;
  int32_t status;  // GetFlowStatus afterwards
  bool finished;   // whether the flow-finished callback came
};

using enum Moment;
using enum Interruption;

// A push or a clear tells the server nothing, and the cleared flow keeps the last word it had.
const Row ROWS[] = {
    // The move that waits belongs to the run it was made in. A stop leaves that run the flow's, so
    // the step it closes is still reported; any new run, push or clear ends it.
    {MoveWaitsOnFinished, Stop, -1, false, {0}, {"executing", "stopped", "end 0"}, 3, false},
    {MoveWaitsOnFinished,
     StopThenStart,
     -1,
     true,
     {0, 0},
     {"executing", "stopped", "executing"},
     2,
     false},
    {MoveWaitsOnFinished, ExecutingAgain, -1, true, {0, 0}, {"executing", "executing"}, 2, false},
    {MoveWaitsOnFinished, Clear, -1, true, {0}, {"executing"}, -4, false},
    {MoveWaitsOnFinished, ClearThenPush, -1, true, {0}, {"executing"}, 0, false},
    {MoveWaitsOnFinished, Push, -1, true, {0}, {"executing"}, 0, false},
    // The last step has been moved on from and the run is about to end. A change of status is its
    // end instead; a push or a clear leaves the flow Idle or gone, and the server hears "idle".
    {EndGap, Stop, -1, false, {0}, {"executing", "end 0", "stopped"}, 3, false},
    {EndGap,
     StopThenStart,
     -1,
     false,
     {0, 0},
     {"executing", "end 0", "stopped", "executing"},
     2,
     false},
    {EndGap, ExecutingAgain, -1, false, {0, 0}, {"executing", "end 0", "executing"}, 2, false},
    {EndGap, Clear, -1, false, {0}, {"executing", "end 0", "idle"}, -4, false},
    {EndGap, ClearThenPush, -1, false, {0}, {"executing", "end 0", "idle"}, 0, false},
    {EndGap, Push, -1, false, {0}, {"executing", "end 0", "idle"}, 0, false},
    // The run has ended and the flow is Idle; only a start keeps the server's "executing".
    {FlowFinishedCallback, Stop, -1, false, {0}, {"executing", "end 0", "idle"}, 0, true},
    {FlowFinishedCallback,
     StopThenStart,
     -1,
     false,
     {0, 0},
     {"executing", "end 0", "executing"},
     2,
     true},
    {FlowFinishedCallback,
     ExecutingAgain,
     -1,
     false,
     {0, 0},
     {"executing", "end 0", "executing"},
     2,
     true},
    {FlowFinishedCallback, Clear, -1, false, {0}, {"executing", "end 0", "idle"}, -4, true},
    {FlowFinishedCallback, ClearThenPush, -1, false, {0}, {"executing", "end 0", "idle"}, 0, true},
    {FlowFinishedCallback, Push, -1, false, {0}, {"executing", "end 0", "idle"}, 0, true},
    // The flow was stopped with no move under way. A second stop is told again.
    {FlowIssueCallback, Stop, {}, false, {0}, {"executing", "stopped", "stopped"}, 3, false},
    {FlowIssueCallback,
     StopThenStart,
     {},
     false,
     {0, 0},
     {"executing", "stopped", "stopped", "executing"},
     2,
     false},
    {FlowIssueCallback,
     ExecutingAgain,
     {},
     false,
     {0, 0},
     {"executing", "stopped", "executing"},
     2,
     false},
    {FlowIssueCallback, Clear, {}, false, {0}, {"executing", "stopped"}, -4, false},
    {FlowIssueCallback, ClearThenPush, {}, false, {0}, {"executing", "stopped"}, 0, false},
    {FlowIssueCallback, Push, {}, false, {0}, {"executing", "stopped"}, 0, false},
};

class Interruptions : public testing::Test {
 protected:
  Interruptions() {
    capture_log_with_hook();
    register_flow_callbacks();
    EXPECT_EQ(InitZolt("plant"), 0);
  }
  ~Interruptions() override {
    ON_LOG->set({});
    ON_END->set({});
    ON_ISSUE->set({});
  }

  // The queue-borne reports of `flow` in their order of arrival.
  std::vector<std::string> reports_of(const std::string& flow) const {
    std::vector<std::string> seen;
    for (const standin::Call& call : server.grpc.calls()) {
      if (call.method == Method::NotifyFlowStatusChange) {
        NotifyFlowStatusChangeRequest request;
        request.ParseFromString(call.request);
        if (request.flow_name() == flow) seen.push_back(request.status());
      } else if (call.method == Method::NotifyStepExecution) {
        NotifyStepExecutionRequest request;
        request.ParseFromString(call.request);
        if (request.flow_name() == flow && request.end_time_ms() != 0) {
          seen.push_back(fmt::format("end {}", request.step_index()));
        }
      }
    }
    return seen;
  }

  static std::vector<int32_t> steps_of(const std::string& flow) {
    std::vector<int32_t> steps;
    for (const auto& call : STEP_CALLS->items()) {
      if (call.flow == flow) steps.push_back(call.step);
    }
    return steps;
  }

  // Runs the row on a flow of its own, named `base` or after it, and checks it.
  void check(const Row& row, const std::string& base);

  standin::Server server;
};

// Holds the server's answer to the flow's first "Finished" event until released.
class HeldFinished {
 public:
  HeldFinished(standin::Server& server, const std::string& flow) {
    server.grpc.handle<UpdatedEventRequest>(
        Method::UpdatedEvent, [gate = gate_, arrived = arrived_,
                               category = "flow." + flow](const UpdatedEventRequest& event) {
          if (event.status() == 3 && event.category() == category && !arrived->exchange(true)) {
            gate->wait();
          }
          return standin::Reply::success();
        });
  }
  ~HeldFinished() { release(); }
  HeldFinished(const HeldFinished&) = delete;
  HeldFinished& operator=(const HeldFinished&) = delete;
  void release() {
    if (!released_.exchange(true)) gate_->count_down();
  }
  [[nodiscard]] bool held() const {
    return eventually([&] { return arrived_->load(); });
  }

 private:
  std::shared_ptr<Latch> gate_ = std::make_shared<Latch>(1);
  std::shared_ptr<std::atomic<bool>> arrived_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> released_ = false;
};

void Interruptions::check(const Row& row, const std::string& base) {
  std::string flow = base;
  push_flow(flow, steps_for(row.moment));
  const size_t ends = FLOW_ENDS->items().size();
  std::optional<int32_t> moved;
  ASSERT_EQ(set_status(flow, 2), 1);
  ASSERT_TRUE(wait_for_step(flow, 0));
  switch (row.moment) {
    case MoveWaitsOnFinished: {
      HeldFinished finished(server, flow);
      std::atomic<int32_t> result = 0;
      std::thread mover([&] { result = move_on(flow, "First"); });
      ASSERT_TRUE(finished.held());
      EXPECT_TRUE(interrupt(flow, row.moment, row.interruption));
      finished.release();
      mover.join();
      moved = result.load();
      break;
    }
    case EndGap: {
      // The end comes about 10 ms after the last move, and an interruption made at once comes
      // first as a rule: a try whose end came first is made again with a fresh flow.
      for (int attempt = 1;; ++attempt) {
        moved = move_on(flow, "First");
        const bool interrupted = interrupt(flow, row.moment, row.interruption);
        const std::string mark = fmt::format("flow:{} trace:", flow);
        const auto ended_first = [&] {
          const auto ends_now = FLOW_ENDS->items();
          return std::any_of(ends_now.begin(), ends_now.end(),
                             [&](const FlowEnd& end) { return end.flow == flow; });
        };
        // Either the end comes, finds its run interrupted and says so, or it came first.
        ASSERT_TRUE(eventually([&] {
          const auto lines = LOG_LINES->items();
          return ended_first() ||
                 std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                   return contains(line,
                                   fmt::format("terminate_flow SKIPPED (stale): flow={},", flow)) ||
                          (line.starts_with("WARNING " + mark) &&
                           (contains(line, "Failed to transition to Idle") ||
                            contains(line, "Flow not found for termination")));
                 });
        }));
        if (!ended_first()) {
          EXPECT_TRUE(interrupted);
          break;
        }
        ASSERT_LT(attempt, 50) << "no interruption came before the end of a run";
        flow = fmt::format("{}.{}", base, attempt);
        push_flow(flow, steps_for(row.moment));
        ASSERT_EQ(set_status(flow, 2), 1);
        ASSERT_TRUE(wait_for_step(flow, 0));
      }
      break;
    }
    case FlowFinishedCallback:
      ON_END->set([&](const std::string& ended) {
        if (ended == flow) {
          EXPECT_TRUE(interrupt(flow, row.moment, row.interruption));
        }
      });
      moved = move_on(flow, "First");
      ASSERT_EQ(FLOW_ENDS->wait_for_count(ends + 1).size(), ends + 1);
      ON_END->set({});
      break;
    case FlowIssueCallback:
      ON_ISSUE->set([&](const std::string& stopped) {
        if (stopped == flow) {
          EXPECT_TRUE(interrupt(flow, row.moment, row.interruption));
        }
      });
      EXPECT_EQ(set_status(flow, 3), 1);
      ON_ISSUE->set({});
      break;
  }
  EXPECT_EQ(moved, row.moved);
  const auto lines = LOG_LINES->items();
  EXPECT_EQ(std::any_of(lines.begin(), lines.end(),
                        [&](const std::string& line) {
                          return line.starts_with(fmt::format("WARNING flow:{} trace:", flow)) &&
                                 contains(line,
                                          "MoveToNextStep ignored: the run it was made in "
                                          "has ended");
                        }),
            row.ignored);
  ASSERT_TRUE(eventually([&] { return steps_of(flow) == row.steps; }))
      << testing::PrintToString(steps_of(flow));
  ASSERT_TRUE(eventually([&] { return reports_of(flow) == row.reports; }))
      << testing::PrintToString(reports_of(flow));
  EXPECT_EQ(GetFlowStatus(flow.c_str()), row.status);
  size_t finished = 0;
  for (const auto& end : FLOW_ENDS->items()) finished += end.flow == flow;
  EXPECT_EQ(finished, row.finished ? 1U : 0U);

  // A failure of the flow's own goes through the same queue: once the server has it, nothing
  // that came before is still on its way, and no more steps are asked for.
  if (row.status == -4) push_flow(flow, steps_for(row.moment));
  ASSERT_EQ(set_status(flow, 5), 1);
  std::vector<std::string> closed = row.reports;
  closed.push_back("failed");
  ASSERT_TRUE(eventually([&] {
    const auto seen = reports_of(flow);
    return !seen.empty() && seen.back() == "failed";
  }));
  EXPECT_EQ(reports_of(flow), closed);
  EXPECT_EQ(steps_of(flow), row.steps);
}

TEST_F(Interruptions, EachMomentOfARunTakesEachInterruptionAsItsOwnRunOrNot) {
  int n = 0;
  for (const Row& row : ROWS) {
    const std::string flow = fmt::format("r{}.run", n++);
    SCOPED_TRACE(fmt::format("{} {}", name_of(row.interruption), name_of(row.moment)));
    check(row, flow);
  }
}

// The flow-finished callback clears the flows, and another thread pushes and starts the flow while
// the end is about to tell the server "idle" for the cleared name. That thread comes in here from
// inside the first line that the end logs about the cleared flow, on the end's own thread. The
// server's last word must be the start's.
TEST_F(Interruptions, AStartAfterAClearFromTheFlowFinishedCallbackIsTheServersLastWord) {
  push_flow("late.run", {"First"});
  ON_END->set([](const std::string&) { EXPECT_EQ(ClearFlow("repo"), 1); });
  // The first line about the cleared flow that the end writes after the callback.
  ON_LOG->set([fired = std::make_shared<std::atomic<bool>>(false)](const std::string& line) {
    if (contains(line, "late.run") && contains(line, "not found") && !FLOW_ENDS->items().empty() &&
        !fired->exchange(true)) {
      push_flow("late.run", {"First"});
      EXPECT_EQ(set_status("late.run", 2), 1);
    }
  });
  ASSERT_EQ(set_status("late.run", 2), 1);
  ASSERT_TRUE(wait_for_step("late.run", 0));
  EXPECT_EQ(move_on("late.run", "First"), -1);
  ASSERT_TRUE(wait_for_step("late.run", 0, 2));
  ASSERT_TRUE(eventually([&] { return reports_of("late.run").size() >= 4; }));
  EXPECT_EQ(GetFlowStatus("late.run"), 2);
  EXPECT_EQ(reports_of("late.run").back(), "executing");
}

}  // namespace
}  // namespace zolt::test
