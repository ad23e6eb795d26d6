#include <windows.h>

#include <gmock/gmock.h>

#include <thread>
#include <vector>

#include "support/waiting.h"
#include "thread_exit.h"

namespace zolt::test {
namespace {

DWORD WINAPI host_thread(void* /*argument*/) {
  witness(std::string(100, 'h'));
  return 0;
}

// Threads of the host, which the C++ runtime never made, end their thread-local objects too, and
// ending them alongside the runtime's own threads takes no lock that the loader holds.
TEST(ThreadExit, HostThreadsEndBesideRuntimeThreadsWithoutDeadlock) {
  const size_t before = ended_count();
  constexpr int ROUNDS = 50;
  constexpr int EACH = 20;
  for (int round = 0; round < ROUNDS; ++round) {
    std::vector<HANDLE> host;
    std::vector<std::thread> runtime;
    for (int i = 0; i < EACH; ++i) {
      host.push_back(CreateThread(nullptr, 0, host_thread, nullptr, 0, nullptr));
      ASSERT_NE(host.back(), nullptr);
      runtime.emplace_back([] { witness(std::string(100, 'r')); });
    }
    for (auto& thread : runtime) thread.join();
    for (HANDLE thread : host) {
      ASSERT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
      CloseHandle(thread);
    }
  }
  EXPECT_TRUE(eventually([&] { return ended_count() == before + 2 * ROUNDS * EACH; }))
      << ended_count() - before;
}

}  // namespace
}  // namespace zolt::test
