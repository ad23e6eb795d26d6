#include "base/workers.h"

#include <latch>

#include <gmock/gmock.h>

#include "base/guarded.h"
#include "support/waiting.h"

namespace zolt {
namespace {

constinit Lazy<test::Recorder<int>> DONE;

TEST(WorkerPool, OneThreadKeepsTheOrderEvenWhenItEndsBetweenJobs) {
  WorkerPool pool("test", 1, Duration(0));
  std::vector<int> posted;
  for (int job = 0; job < 500; ++job) {
    pool.post([job] { DONE->add(job); });
    posted.push_back(job);
    if (job % 10 == 0) DONE->wait_for_count(posted.size());
  }
  EXPECT_EQ(DONE->wait_for_count(posted.size()), posted);
}

TEST(WorkerPool, GrowsWhileItsJobsBlock) {
  constexpr size_t JOBS = 20;
  WorkerPool pool("test", JOBS);
  const auto all_running = std::make_shared<std::latch>(JOBS);
  for (size_t job = 0; job < JOBS; ++job) {
    pool.post([all_running] {
      all_running->arrive_and_wait();
      DONE->add(0);
    });
  }
  EXPECT_EQ(DONE->wait_for_count(JOBS).size(), JOBS);
}

TEST(StopSignal, CutsASleepShort) {
  const StopSignal signal;
  EXPECT_TRUE(signal.sleep_for(Duration(1)));
  ASSERT_TRUE(spawn_thread("test", [signal] { signal.stop(); }));
  EXPECT_FALSE(signal.sleep_for(std::chrono::hours(1)));
}

}  // namespace
}  // namespace zolt
