// A step's turn of the step callback, which all flows share: a step does its remote work before it,
// so a busy callback or a slow server holds up no other flow's reports, and within it the step
// asks once more whether it may still call the host.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/scope_exit.h"
#include "base/text.h"
#include "flow/runtime.h"
#include "host.h"
#include "standin/server.h"
#include "support/host_log.h"

namespace zolt::test {
namespace {

using standin::Method;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;

class StepTurns : public testing::Test {
 protected:
  StepTurns() {
    capture_log();
    register_flow_callbacks();
    EXPECT_EQ(InitZolt("plant"), 0);
  }

  // The flows whose start the server has heard for their step `step`.
  std::set<std::string> announced(int32_t step) {
    std::set<std::string> flows;
    for (const auto& request :
         server.grpc.received<NotifyStepExecutionRequest>(Method::NotifyStepExecution)) {
      if (request.step_index() == step && request.end_time_ms() == 0) {
        flows.insert(request.flow_name());
      }
    }
    return flows;
  }

  standin::Server server;
};

bool called(const std::string& flow, int32_t step) {
  const auto calls = STEP_CALLS->items();
  return std::any_of(calls.begin(), calls.end(),
                     [&](const StepCall& call) { return call.flow == flow && call.step == step; });
}

// Whether a line that begins with `start` and holds `rest` has been logged, or is in time.
[[nodiscard]] bool wait_for_line(const std::string& start, const std::string& rest) {
  return LOG_LINES->wait_for_match(
      [&](const std::string& line) { return line.starts_with(start) && contains(line, rest); });
}

// The step callback of the flow `holder` stays inside until `release` is counted down.
void hold_the_turn_in(const std::string& holder, Latch& release, std::atomic<bool>& inside) {
  ON_STEP->set([&, holder](const std::string& flow, int32_t) {
    if (flow == holder) {
      inside = true;
      release.wait();
    }
    return 1;
  });
}

// 64 flows started at once while the first step callback to come stays inside: every first step
// tells the server of itself meanwhile, and waits only for its call.
TEST_F(StepTurns, EveryFirstStepIsAnnouncedWhileOneCallbackIsBusy) {
  constexpr int FLOWS = static_cast<int>(flow::FlowRuntime::STEP_PERMITS);
  Latch release(1);
  const ScopeExit released([&] { release.count_down(); });
  std::atomic<int> inside = 0;
  ON_STEP->set([&](const std::string&, int32_t) {
    if (inside++ == 0) release.wait();
    return 1;
  });
  for (int i = 0; i < FLOWS; ++i) push_flow(fmt::format("cell{}.run", i), {"Load", "Press"});
  for (int i = 0; i < FLOWS; ++i) ASSERT_EQ(set_status(fmt::format("cell{}.run", i), 2), 1);

  EXPECT_TRUE(eventually([&] { return announced(0).size() == FLOWS; }))
      << announced(0).size() << " of " << FLOWS << " first steps announced";
  EXPECT_EQ(inside, 1);
  release.count_down();
  EXPECT_EQ(STEP_CALLS->wait_for_count(FLOWS).size(), static_cast<size_t>(FLOWS));
  // Each first step is over once its flow can move on.
  for (int i = 0; i < FLOWS; ++i) EXPECT_EQ(move_on(fmt::format("cell{}.run", i), "Load"), 1);
}

// Eight flows' Gantt bars reach a server that answers none until all eight are there: each is
// answered within the bar request's limit, which it would not be if they came one at a time.
TEST_F(StepTurns, FlowsBarRequestsToASlowRestServerOverlap) {
  constexpr int FLOWS = 8;
  std::mutex mutex;
  std::condition_variable arrived;
  int bars = 0;
  server.rest.handle([&](const standin::HttpRequest& request) -> std::optional<standin::HttpReply> {
    if (request.method != "POST") return std::nullopt;
    std::unique_lock lock(mutex);
    ++bars;
    arrived.notify_all();
    arrived.wait_for(lock, PATIENCE, [&] { return bars >= FLOWS; });
    return std::nullopt;
  });
  for (int i = 0; i < FLOWS; ++i) push_flow(fmt::format("oven{}.bake", i), {"Heat"});
  for (int i = 0; i < FLOWS; ++i) ASSERT_EQ(set_status(fmt::format("oven{}.bake", i), 2), 1);

  ASSERT_EQ(STEP_CALLS->wait_for_count(FLOWS).size(), static_cast<size_t>(FLOWS));
  char* state = nullptr;
  GetGlobalStateReport(&state);
  ASSERT_NE(state, nullptr);
  EXPECT_THAT(std::string(state), HasSubstr(fmt::format(R"("step_gantt_event_ids":{})", FLOWS)));
}

// While another flow's step callback is busy, a step of the flow has told the server of itself and
// waits for its turn; then its run is interrupted. Within the turn the step finds that and does
// not call the host: -1. A stop keeps the run, so the run alone would not tell; and the step's
// time-out counts from its start, so a turn that comes late can have stopped the flow.
TEST_F(StepTurns, AStepWhoseFlowIsInterruptedWhileItWaitsForItsTurnIsNotCalled) {
  struct Case {
    std::string name;
    std::function<void(const std::string& flow)> interrupt;
    std::string second_step = "Two";
    bool stops = false;  // the run stays, stopped
  };
  const Case cases[] = {
      {"stop", [](const std::string& flow) { EXPECT_EQ(set_status(flow, 3), 1); }, "Two", true},
      {"timeout",
       [](const std::string& flow) {
         EXPECT_TRUE(eventually([&] { return GetFlowStatus(flow.c_str()) == 3; }));
       },
       "Two:50", true},
      {"restart", [](const std::string& flow) { EXPECT_EQ(set_status(flow, 2), 1); }},
      {"push",
       [](const std::string& flow) {
         push_flow(flow, {"One", "Two"});
       }},
      {"clear", [](const std::string&) { EXPECT_EQ(ClearFlow("repo"), 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Of controllers of their own, so that every case's flows may execute at once.
    const std::string holder = "hold_" + c.name + ".f";
    const std::string waiter = "wait_" + c.name + ".f";
    Latch release(1);
    const ScopeExit released([&] { release.count_down(); });
    std::atomic<bool> inside = false;
    hold_the_turn_in(holder, release, inside);
    push_flow(waiter, {"One", c.second_step});
    ASSERT_EQ(set_status(waiter, 2), 1);
    ASSERT_TRUE(wait_for_step(waiter, 0));
    push_flow(holder, {"Only"});
    ASSERT_EQ(set_status(holder, 2), 1);
    ASSERT_TRUE(eventually([&] { return inside.load(); }));

    std::atomic<int32_t> answer = 0;
    std::thread stepper([&] { answer = execute_once_free(waiter, 1); });
    const bool waiting = eventually([&] { return announced(1).contains(waiter); });
    EXPECT_TRUE(waiting) << "the step was not announced before its turn";
    if (waiting) c.interrupt(waiter);
    release.count_down();
    stepper.join();
    if (!waiting) continue;
    EXPECT_EQ(answer, -1);
    EXPECT_FALSE(called(waiter, 1));
    if (c.stops) {
      EXPECT_TRUE(wait_for_log("STEP ERR Flow status changed before step callback: flow=" + waiter +
                               ", trace="));
      EXPECT_EQ(GetFlowStatus(waiter.c_str()), 3);
    }
    if (c.name == "restart") {
      EXPECT_TRUE(wait_for_step(waiter, 0, 2));  // the new run's own first step
    }
  }
}

// With a first step's patience shortened: a step that waits for its turn, or for its remote
// calls, says what it waits for when patience runs out, and the time-out line that blames a
// callback comes only once that callback has itself run that long.
TEST_F(StepTurns, AFirstStepsTimeoutLineBlamesOnlyACallbackThatRanThatLong) {
  // Long enough for a step's reports on a loaded machine, so that what "wait.b" waits for is its
  // turn.
  constexpr int64_t PATIENCE_MS = 2'000;
  bool created = false;
  ASSERT_NE(flow::start_flow_runtime(created, PATIENCE_MS), nullptr);
  ASSERT_TRUE(created);

  // The bar of "bar.c" is held until the end of the test, bounded.
  Latch bar_held(1);
  const ScopeExit bar_released([&] { bar_held.count_down(); });
  server.rest.handle([&](const standin::HttpRequest& request) -> std::optional<standin::HttpReply> {
    if (contains(request.body, "bar.c - Step")) bar_held.wait();
    return std::nullopt;
  });
  Latch release(1);
  const ScopeExit released([&] { release.count_down(); });
  std::atomic<bool> inside = false;
  ON_STEP->set([&](const std::string& flow, int32_t) {
    WriteLog("test", ("began " + flow).c_str());
    if (flow == "hold.a") {
      inside = true;
      release.wait();
    } else if (flow == "wait.b") {
      // Longer than its patience, so that its own time-out comes.
      std::this_thread::sleep_for(std::chrono::milliseconds(2 * PATIENCE_MS));
    }
    return 1;
  });
  push_flow("hold.a", {"Only"});
  ASSERT_EQ(set_status("hold.a", 2), 1);
  ASSERT_TRUE(eventually([&] { return inside.load(); }));
  push_flow("wait.b", {"Only"});
  push_flow("bar.c", {"Only"});
  ASSERT_EQ(set_status("wait.b", 2), 1);
  ASSERT_EQ(set_status("bar.c", 2), 1);

  EXPECT_TRUE(wait_for_line("WARNING STEP Step still waiting after 2s: flow=wait.b, ",
                            ", step=0, waiting_for=its turn of the step callback"));
  EXPECT_TRUE(wait_for_line("WARNING STEP Step still waiting after 2s: flow=bar.c, ",
                            ", step=0, waiting_for=its Gantt bar, flow event and start report"));
  EXPECT_TRUE(
      wait_for_line("ERROR ERROR Step execution timeout: flow=hold.a, ", ", timeout=2s, step=0"));
  release.count_down();
  bar_held.count_down();
  EXPECT_TRUE(
      wait_for_line("ERROR ERROR Step execution timeout: flow=wait.b, ", ", timeout=2s, step=0"));
  // Its callback logs that it began after the step is recorded, so the line is waited for.
  ASSERT_TRUE(LOG_LINES->wait_for_match(
      [](const std::string& line) { return contains(line, "began bar.c"); }));

  // Each flow's lines in their order: no blame before its callback began.
  const auto lines = LOG_LINES->items();
  for (const std::string flow : {"hold.a", "wait.b", "bar.c"}) {
    SCOPED_TRACE(flow);
    const auto began = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return contains(line, "began " + flow);
    });
    ASSERT_NE(began, lines.end());
    EXPECT_THAT(std::vector(lines.begin(), began),
                Not(Contains(HasSubstr("Step execution timeout: flow=" + flow + ","))));
  }
}

}  // namespace
}  // namespace zolt::test
