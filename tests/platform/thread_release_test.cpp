// A thread's release (platform::at_thread_exit) comes as the thread ends: after its thread_local
// destructors, also for one arranged by such a destructor or by a key's destructor.
#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>

#include <gmock/gmock.h>

#include "platform/process.h"
#include "support/waiting.h"

namespace zolt::test {
namespace {

std::atomic<int> RELEASED{0};
constinit thread_local bool RELEASED_HERE = false;

void count_release() {
  RELEASED_HERE = true;
  ++RELEASED;
}
constinit thread_local platform::ThreadRelease END{&count_release};

// A thread-local object made before the release was arranged, and so destroyed after it, were the
// release a thread_local destructor too.
struct SeesTheValue {
  std::atomic<bool>* seen = nullptr;
  ~SeesTheValue() {
    if (seen != nullptr) *seen = !RELEASED_HERE;
  }
};
thread_local SeesTheValue OBSERVER;

TEST(ThreadRelease, ComesOnceAsTheThreadEndsAfterItsThreadLocalObjects) {
  static std::atomic<bool> seen = false;
  const int before = RELEASED;
  std::thread([] {
    OBSERVER.seen = &seen;
    ASSERT_TRUE(platform::at_thread_exit(END));
    ASSERT_TRUE(platform::at_thread_exit(END));  // arranged already
    EXPECT_FALSE(RELEASED_HERE);
  }).join();
  EXPECT_TRUE(eventually([&] { return RELEASED == before + 1; }));
  EXPECT_TRUE(seen);
}

// One arranged from a thread_local destructor, and one from a key's destructor, which comes after
// the release here since the release's key was made first and keys' destructors run in the order
// of the keys: each comes in a later round.
struct ArrangesAtItsEnd {
  bool armed = false;
  ~ArrangesAtItsEnd() {
    if (armed) {
      EXPECT_TRUE(platform::at_thread_exit(END));
    }
  }
};
thread_local ArrangesAtItsEnd ARRANGER;

pthread_key_t KEY;
void arrange_from_key(void*) { EXPECT_TRUE(platform::at_thread_exit(END)); }

TEST(ThreadRelease, OneArrangedAtTheThreadsEndComesAfterIt) {
  const int before = RELEASED;
  std::thread([] { ARRANGER.armed = true; }).join();
  EXPECT_TRUE(eventually([&] { return RELEASED == before + 1; }));

  ASSERT_EQ(pthread_key_create(&KEY, arrange_from_key), 0);
  for (int round = 0; round < 100; ++round) {
    std::thread([] {
      ASSERT_TRUE(platform::at_thread_exit(END));
      pthread_setspecific(KEY, &KEY);
    }).join();
  }
  // Each thread's release ran twice: once before the key's destructor, and once after it.
  EXPECT_TRUE(eventually([&] { return RELEASED == before + 1 + 200; })) << RELEASED - before;
}

#ifndef _WIN32
void* exit_early(void*) {
  EXPECT_TRUE(platform::at_thread_exit(END));
  pthread_exit(nullptr);
}

TEST(ThreadRelease, ComesAlsoForAThreadThatEndsByPthreadExit) {
  const int before = RELEASED;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, exit_early, nullptr), 0);
  pthread_join(thread, nullptr);
  EXPECT_EQ(RELEASED, before + 1);
}
#endif

}  // namespace
}  // namespace zolt::test
