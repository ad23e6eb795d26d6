/*
 * Counts threads by walking a snapshot, keeping those of this process and comparing each one's
 * description with the widened name.
 */
#include <windows.h>

#include <tlhelp32.h>

#include <memory>
#include <stdexcept>

#include "platform/windows/wide.h"
#include "threads.h"

namespace zolt::test {

size_t threads_named(std::string_view name) {
  // Like `SetThreadDescription`, it is declared only for Windows 10, newer than the library needs.
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  static const auto get_description = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (get_description == nullptr) throw std::runtime_error("no GetThreadDescription");
  const std::wstring wanted = platform::to_wide(name).value();
  const std::unique_ptr<void, decltype(&CloseHandle)> snapshot(
      CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0), &CloseHandle);
  if (snapshot.get() == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateToolhelp32Snapshot");
  size_t count = 0;
  // `Thread32First` fails unless `dwSize` is set beforehand.
  THREADENTRY32 entry{.dwSize = sizeof entry};
  for (BOOL more = Thread32First(snapshot.get(), &entry); more;
       more = Thread32Next(snapshot.get(), &entry)) {
    // A thread snapshot covers the whole system, whatever process id it was asked for.
    if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
    const std::unique_ptr<void, decltype(&CloseHandle)> thread(
        OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID), &CloseHandle);
    PWSTR description = nullptr;
    // A thread that ended after the snapshot may no longer open; it is skipped rather than failing
    // the count.
    if (thread == nullptr || FAILED(get_description(thread.get(), &description))) continue;
    count += wanted == description;
    // The system allocates each description for the caller, who must free it whether or not it
    // matched.
    LocalFree(description);
  }
  return count;
}

}  // namespace zolt::test
