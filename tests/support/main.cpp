#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/temporary_home.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <tlhelp32.h>

#include <chrono>
#include <filesystem>

namespace {

size_t windows_threads() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  size_t count = 0;
  THREADENTRY32 entry{.dwSize = sizeof(entry)};
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

// Under Wine each thread is a thread of the system below, which Wine shows at Z:\proc\self\task.
// There a thread that has ended in Windows' view may still be ending, and the exit's end of it can
// crash Wine's own code; so the exit waits until both count the same threads, a second at most.
// On Windows the folder is not there.
void wait_for_ending_threads() {
  std::error_code error;
  const std::filesystem::path tasks = "Z:/proc/self/task";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto ending = std::distance(std::filesystem::directory_iterator(tasks, error),
                                      std::filesystem::directory_iterator());
    if (error || static_cast<size_t>(ending) <= windows_threads()) return;
    std::this_thread::yield();
  }
}

}  // namespace
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  // Under Wine the first thread that ends loads the system's unwinder under the loader's lock. When
  // that first end comes as the process exits, Wine ends the thread in the middle of the load, the
  // lock is never released, and the exit hangs until Wine kills the process. So a thread ends here.
  std::thread([] {}).join();
#endif
  testing::InitGoogleMock(&argc, argv);
  int status = 0;
  {
    const zolt::test::TemporaryHome home;
    status = RUN_ALL_TESTS();
  }
#ifdef _WIN32
  // As the DLL does, a test program tears nothing down at exit: the library's threads and gRPC's
  // are still running, and static destructors would pull their state away beneath them.
  std::fflush(nullptr);
  wait_for_ending_threads();
  std::_Exit(status);
#endif
  return status;
}
