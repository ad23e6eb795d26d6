#include "support/program.h"

#include <thread>

#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <tlhelp32.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#endif

namespace zolt::test {

void start_program() {
#ifdef _WIN32
  // Windows' runtime would otherwise hold the output of a program whose output is a pipe until the
  // end.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::thread([] {}).join();
#endif
}

#ifdef _WIN32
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
    const auto threads = std::distance(std::filesystem::directory_iterator(tasks, error),
                                       std::filesystem::directory_iterator());
    if (error || static_cast<size_t>(threads) <= windows_threads()) return;
    std::this_thread::yield();
  }
}

}  // namespace

void end_program(int status) {
  std::fflush(nullptr);
  wait_for_ending_threads();
  std::_Exit(status);
}
#endif

}  // namespace zolt::test
