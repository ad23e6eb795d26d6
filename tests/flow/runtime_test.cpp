// The engine's threads: step permits and timers.
#include <atomic>
#include <limits>

#include <gmock/gmock.h>

#include "flow/runtime.h"
#include "support/waiting.h"

namespace zolt::flow {
namespace {

FlowRuntime& runtime() {
  bool created = false;
  FlowRuntime* started = start_flow_runtime(created);
  EXPECT_NE(started, nullptr);
  return *started;
}

TEST(FlowRuntime, PermitsAreGivenFirstComeFirstServed) {
  FlowRuntime& flows = runtime();
  std::atomic<int> holding = 0;
  for (size_t i = 0; i < FlowRuntime::STEP_PERMITS; ++i) flows.with_permit([&] { ++holding; });
  ASSERT_TRUE(test::eventually([&] { return holding == FlowRuntime::STEP_PERMITS; }));

  test::Recorder<int> order;
  for (int i = 0; i < 3; ++i) flows.with_permit([&, i] { order.add(i); });
  flows.post([] {});
  EXPECT_TRUE(order.items().empty());  // every permit is held
  for (int i = 0; i < 3; ++i) {
    flows.release_permit();
    const auto served = order.wait_for_count(static_cast<size_t>(i) + 1);
    ASSERT_EQ(served.size(), static_cast<size_t>(i) + 1);
    EXPECT_EQ(served.back(), i);
  }
}

TEST(FlowRuntime, TimersComeInTheirOrderAndCanBeCancelled) {
  FlowRuntime& flows = runtime();
  test::Recorder<int> fired;
  flows.post_after(
      std::numeric_limits<int64_t>::max(), [&] { fired.add(-1); }, "never");
  flows.post_after(
      60'000, [&] { fired.add(-2); }, "cancelled");
  flows.post_after(200, [&] { fired.add(2); });
  flows.post_after(0, [&] { fired.add(1); });
  flows.post_after(-5, [&] { fired.add(0); });
  flows.cancel("cancelled");
  const auto items = fired.wait_for_count(3);
  EXPECT_THAT(items, testing::UnorderedElementsAre(0, 1, 2));
  EXPECT_EQ(items.back(), 2);
  flows.post_after(1, [&] { fired.add(3); });
  EXPECT_THAT(fired.wait_for_count(4), testing::Not(testing::Contains(-2)));
  flows.cancel("never");
}

}  // namespace
}  // namespace zolt::flow
