// Many host threads at once. These are meant to run under ThreadSanitizer too.
#include <atomic>
#include <random>
#include <thread>

#include "flow/internal.h"
#include "flow/state.h"
#include "host.h"
#include "support/host_log.h"

namespace zolt::test {
namespace {

class Concurrency : public testing::Test {
 protected:
  Concurrency() {
    capture_log();
    register_flow_callbacks();
  }
};

TEST_F(Concurrency, OfTwoMovesOnAtOnceOneRunsAndTheOtherIsRefused) {
  push_flow("cell.a", {"One", "Two"});
  std::atomic<bool> inside = false;
  std::atomic<bool> release = false;
  ON_STEP->set([&](const std::string&, int32_t step) {
    if (step == 1) {
      inside = true;
      while (!release) std::this_thread::yield();
    }
    return 1;
  });
  ASSERT_EQ(set_status("cell.a", 2), 1);
  ASSERT_TRUE(wait_for_step("cell.a", 0));
  std::atomic<int32_t> first = 0;
  std::thread mover([&] {
    int32_t moved;
    while ((moved = MoveToNextStep("cell.a", "One")) == -200) std::this_thread::yield();
    first = moved;
  });
  ASSERT_TRUE(eventually([&] { return inside.load(); }));
  EXPECT_EQ(MoveToNextStep("cell.a", "One"), -200);
  EXPECT_EQ(ExecuteStep("cell.a", 1), -200);
  EXPECT_EQ(GetFlowStatus("cell.a"), 2);  // a blocked step holds no lock that a read needs
  release = true;
  mover.join();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(STEP_CALLS->items().size(), 2U);
}

// A start job of a run that was stopped can reach the engine after the next run has begun, when
// the thread that carries it is held up. It must leave that run alone, else its end never comes.
TEST_F(Concurrency, AStartOfAnEndedRunThatComesLateLeavesTheNextRunAlone) {
  push_flow("saw.a", {"Only"});
  const auto current = [] {
    return flow::ENGINE.with([](flow::Engine& engine) { return engine.find("saw.a")->run; });
  };
  ASSERT_EQ(set_status("saw.a", 2), 1);
  ASSERT_TRUE(wait_for_step("saw.a", 0));
  const flow::Run stopped_run = current();
  ASSERT_EQ(set_status("saw.a", 3), 1);
  ASSERT_EQ(set_status("saw.a", 2), 1);
  ASSERT_TRUE(wait_for_step("saw.a", 0, 2));
  const flow::Run next_run = current();
  EXPECT_NE(next_run, stopped_run);

  flow::start_flow_execution("saw.a", stopped_run);
  EXPECT_EQ(current(), next_run);
  ASSERT_EQ(move_on("saw.a", "Only"), -1);
  EXPECT_TRUE(eventually([] { return GetFlowStatus("saw.a") == 0; }));
  EXPECT_EQ(FLOW_ENDS->wait_for_count(1).size(), 1U);
  EXPECT_EQ(STEP_CALLS->items().size(), 2U);
}

// Random requests from eight threads on three flows of one controller: nothing hangs or breaks,
// and afterwards the flows run as usual.
TEST_F(Concurrency, RandomRequestsFromManyThreadsLeaveTheEngineSound) {
  const std::vector<std::string> flows = {"zone.a", "zone.b", "zone.c"};
  const std::vector<std::string> steps = {"S0", "S1:5", "S2"};
  for (const auto& flow : flows) push_flow(flow, steps);
  std::vector<std::thread> threads;
  for (unsigned seed = 1; seed <= 8; ++seed) {
    threads.emplace_back([&, seed] {
      std::mt19937 random(seed);
      for (int i = 0; i < 300; ++i) {
        const std::string& flow = flows[random() % flows.size()];
        const auto step = static_cast<int32_t>(random() % 4);
        const std::string name = "S" + std::to_string(step);
        switch (random() % 10) {
          case 0: set_status(flow, static_cast<int32_t>(random() % 7)); break;
          case 1: MoveToNextStep(flow.c_str(), name.c_str()); break;
          case 2: StepCallCompleted(flow.c_str(), step); break;
          case 3: ExecuteStep(flow.c_str(), step); break;
          case 4: SetStepStatus(flow.c_str(), step, 2); break;
          case 5: CompleteFlow(flow.c_str()); break;
          case 6: (random() % 2 ? LockController : ReleaseController)("zone", "t", "t"); break;
          case 7: MoveToStep(flow.c_str(), name.c_str()); break;
          case 8: NotifyStepAlarm(flow.c_str(), step, name.c_str(), 1); break;
          default:
            GetFlowStatus(flow.c_str());
            ActiveStep(flow.c_str());
            break;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  ReleaseController("zone", "t", "t");
  for (const auto& flow : flows) {
    EXPECT_EQ(CompleteFlow(flow.c_str()), 1);
    EXPECT_EQ(GetFlowStatus(flow.c_str()), 0);
  }
  ON_STEP->set(nullptr);
  push_flow("zone.a", {"Only"});
  const size_t before = STEP_CALLS->items().size();
  ASSERT_EQ(set_status("zone.a", 2), 1);
  ASSERT_TRUE(eventually([&] { return STEP_CALLS->items().size() > before; }));
  ASSERT_EQ(move_on("zone.a", "Only"), -1);
  EXPECT_TRUE(eventually([] { return GetFlowStatus("zone.a") == 0; }));
}

}  // namespace
}  // namespace zolt::test
