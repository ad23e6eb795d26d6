#include "base/workers.h"

#include <thread>

#include <gmock/gmock.h>

#include "base/guarded.h"
#include "support/waiting.h"
#include "threads.h"

namespace zolt {
namespace {

using test::threads_named;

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
  const auto all_running = std::make_shared<test::Latch>(JOBS);
  for (size_t job = 0; job < JOBS; ++job) {
    pool.post([all_running] {
      all_running->arrive_and_wait();
      DONE->add(0);
    });
  }
  EXPECT_EQ(DONE->wait_for_count(JOBS).size(), JOBS);
}

// After a burst has made many threads, a trickle of jobs must not keep them all alive.
TEST(WorkerPool, ShrinksUnderATrickleOfJobs) {
  constexpr size_t BURST = 8;
  WorkerPool pool("trickle", BURST, Duration(300));
  const auto all_running = std::make_shared<test::Latch>(BURST);
  const auto counted = std::make_shared<test::Latch>(1);
  for (size_t job = 0; job < BURST; ++job) {
    pool.post([all_running, counted] {
      all_running->arrive_and_wait();
      counted->wait();  // else a slow count could miss a thread that had idled out
    });
  }
  all_running->wait();
  EXPECT_EQ(threads_named("trickle"), BURST);
  counted->count_down();
  // A job every 20 ms would reach each of the eight in turn well within its idle limit.
  EXPECT_TRUE(test::eventually([&] {
    pool.post([] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return threads_named("trickle") <= 2;
  }));
}

TEST(StopSignal, CutsASleepShort) {
  const StopSignal signal;
  EXPECT_TRUE(signal.sleep_for(Duration(1)));
  ASSERT_TRUE(spawn_thread("test", [signal] { signal.stop(); }));
  EXPECT_FALSE(signal.sleep_for(std::chrono::hours(1)));
}

}  // namespace
}  // namespace zolt
