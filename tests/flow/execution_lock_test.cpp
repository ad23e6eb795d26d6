// The execution locks of flows: only a flow has one, and it goes with the flow.
#include <charconv>
#include <future>
#include <string_view>

#include "flow/state.h"
#include "host.h"

namespace zolt::test {
namespace {

size_t execution_locks() {
  return flow::ENGINE.with([](flow::Engine& engine) { return engine.locks.size(); });
}

// The process's working set in KB, as the host reads it.
size_t working_set_kb() {
  const std::string_view text = LogMemoryUsage();
  constexpr std::string_view KEY = "WorkingSet=";
  const size_t at = text.find(KEY);
  size_t kb = 0;
  if (at != std::string_view::npos) {
    std::from_chars(text.data() + at + KEY.size(), text.data() + text.size(), kb);
  }
  return kb;
}

// The log stays off, so that only what the step exports keep can grow.
TEST(ExecutionLocks, NamesOfNoFlowKeepNothing) {
  constexpr int NAMES = 200'000;
  push_flow("press.real", {"A"});
  const size_t before_kb = working_set_kb();
  ASSERT_GT(before_kb, 0U);
  for (int i = 0; i < NAMES; ++i) {
    const std::string name = fmt::format("no.such.flow.number.{:06}", i);
    ASSERT_EQ(ExecuteStep(name.c_str(), 0), -2);
    ASSERT_EQ(MoveToNextStep(name.c_str(), "A"), -2);
    ASSERT_EQ(MoveToStep(name.c_str(), "A"), -2);
    ASSERT_EQ(StepCallCompleted(name.c_str(), 0), 1);
  }
  EXPECT_EQ(execution_locks(), 0U);
  char* state = nullptr;
  GetGlobalStateReport(&state);
  ASSERT_NE(state, nullptr);
  EXPECT_THAT(state, testing::HasSubstr(R"("step_execution_states":0,)"));
#if !defined(__SANITIZE_ADDRESS__)
  // (The address sanitizer holds on to freed memory for a while, so only the count tells there.)
  // Each name kept would cost a few hundred bytes: 50 MB in all.
  EXPECT_LT(working_set_kb(), before_kb + 16 * 1024);
#endif
  EXPECT_EQ(ExecuteStep("press.real", 0), -1);  // a real flow still has its lock
  EXPECT_EQ(execution_locks(), 1U);
}

// A step of the cleared flow is still inside its callback: its lock is that step's alone, and a
// flow pushed again under the name has a lock of its own.
TEST(ExecutionLocks, ClearingTheFlowsFreesTheirLocks) {
  register_flow_callbacks();
  std::promise<void> leave;
  const std::shared_future<void> left = leave.get_future().share();
  ON_STEP->set([left](const std::string&, int32_t) {
    (void)left.wait_for(PATIENCE);  // a bounded sit, whatever the test does
    return 1;
  });
  push_flow("kiln.a", {"Heat"});
  ASSERT_EQ(set_status("kiln.a", 2), 1);
  ASSERT_TRUE(wait_for_step("kiln.a", 0));
  EXPECT_EQ(ExecuteStep("kiln.a", 0), -200);

  ASSERT_EQ(ClearFlow("repo"), 1);
  EXPECT_EQ(execution_locks(), 0U);
  EXPECT_EQ(ExecuteStep("kiln.a", 0), -2);
  push_flow("kiln.a", {"Heat"});
  EXPECT_EQ(ExecuteStep("kiln.a", 0), -1);  // Idle, and not held by the old flow's step
  leave.set_value();
  EXPECT_EQ(STEP_CALLS->items().size(), 1U);
}

}  // namespace
}  // namespace zolt::test
