#include "support/process_counts.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <tlhelp32.h>
#else
#include <filesystem>
#include <iterator>
#endif

namespace zolt::test {

#ifdef _WIN32

// Wine counts no handles in GetProcessHandleCount, so each possible value is asked about. Handles
// are multiples of 4 and, in a test program, far below this.
size_t open_handles() {
  constexpr uintptr_t LARGEST = 1 << 16;
  size_t count = 0;
  for (uintptr_t value = 4; value < LARGEST; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
  }
  return count;
}

size_t running_threads() {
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

#else

namespace {
size_t entries(const char* folder) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                           std::filesystem::directory_iterator()));
}
}  // namespace

size_t open_handles() { return entries("/proc/self/fd"); }
size_t running_threads() { return entries("/proc/self/task"); }

#endif

}  // namespace zolt::test
