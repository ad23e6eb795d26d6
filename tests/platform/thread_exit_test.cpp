#include <gmock/gmock.h>

#include <thread>
#include <vector>

#include "support/waiting.h"
#include "thread_exit.h"

namespace zolt::test {
namespace {

using testing::Contains;

// Freed blocks are overwritten (peer_*_test.cpp): a destructor that ran after the thread's storage
// was freed would find garbage, or crash.
TEST(ThreadExit, ThreadLocalDestructorsRunOnLiveStorage) {
  const size_t before = ended_count();
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([i] { witness("the text of thread " + std::to_string(i) + " is long"); });
  }
  for (auto& thread : threads) thread.join();
  // A joined thread may still be running its destructors.
  ASSERT_TRUE(eventually([&] { return ended_count() == before + 16; }));
  const std::lock_guard lock(ENDED.mutex);
  for (int i = 0; i < 16; ++i) {
    EXPECT_THAT(ENDED.texts, Contains("the text of thread " + std::to_string(i) + " is long"));
  }
}

TEST(ThreadExit, ThreadsThatComeAndGoByTheThousandEndTheirObjects) {
  const size_t before = ended_count();
  for (int round = 0; round < 50; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 40; ++i) threads.emplace_back([] { witness(std::string(100, 'x')); });
    for (auto& thread : threads) thread.join();
  }
  EXPECT_TRUE(eventually([&] { return ended_count() == before + 2000; })) << ended_count();
}

}  // namespace
}  // namespace zolt::test
