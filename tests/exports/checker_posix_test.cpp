// Under ThreadSanitizer, a circle of locks that holds a callback slot and a lock of the host's is
// reported, while circles of slots alone, which the turns never wait for, are not: the table of
// callback pairs runs under it too.
#if defined(__SANITIZE_THREAD__)
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <gmock/gmock.h>

#include "support/thread_state.h"
#include "support/waiting.h"
#include "zoltiolib.h"

namespace zolt::test {
namespace {

constexpr const char* CHILD = "ZOLT_SEEDED_CIRCLE";

std::mutex HOST_LOCK;
Latch INSIDE(1);
Latch RELEASE(1);

// One thread takes the host's lock and then waits for the log callback's turn; later, a log
// callback takes the host's lock. Nothing waits for ever, but the two orders make a circle.
void close_a_circle() {
  NewLogger("test", 0, 0, 0);
  SetSysMessageCallback([](const char*, const char* message) {
    const std::string_view line = message;
    if (line == "test first") {
      INSIDE.count_down();
      RELEASE.wait();
    } else if (line == "test third") {
      const std::lock_guard lock(HOST_LOCK);
    }
  });
  std::thread first([] { WriteLog("test", "first"); });
  INSIDE.wait();
  std::atomic<pid_t> waiting{0};
  std::thread second([&] {
    const std::lock_guard lock(HOST_LOCK);
    waiting = gettid();
    WriteLog("test", "second");
  });
  ASSERT_TRUE(eventually([&] { return waiting != 0 && sleeps(waiting); }));
  RELEASE.count_down();
  first.join();
  second.join();
  WriteLog("test", "third");
}

TEST(Checker, ACircleOfASlotAndAHostLockIsReported) {
  if (std::getenv(CHILD) != nullptr) return close_a_circle();
  char program[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", program, sizeof program - 1), 0);
  const std::string command = std::string(CHILD) + "=1 '" + program +
                              "' --gtest_filter=Checker.ACircleOfASlotAndAHostLockIsReported 2>&1";
  FILE* child = popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char chunk[4096];
  while (const size_t read = std::fread(chunk, 1, sizeof chunk, child)) output.append(chunk, read);
  const int status = pclose(child);
  EXPECT_THAT(output, testing::HasSubstr("ThreadSanitizer: lock-order-inversion"));
  EXPECT_NE(status, 0);
}

}  // namespace
}  // namespace zolt::test

#endif  // __SANITIZE_THREAD__
