#include "platform/process.h"

// windows.h first: the others build on its types.
#include "platform/windows/wide.h"

#include <bcrypt.h>
#include <psapi.h>
#include <shlobj.h>
#include <winternl.h>

#include <mutex>
#include <vector>

namespace zolt::platform {
namespace {

// The process's own environment, the one the host and child processes see; the C library keeps
// a copy of its own that is not used here.
std::optional<std::wstring> wide_env(const std::wstring& name) {
  std::vector<wchar_t> value(256);
  while (true) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    // Too small: the length is the size needed, with its NUL. The value may grow meanwhile.
    if (length >= value.size()) {
      value.resize(length + 1);
      continue;
    }
    return std::wstring(value.data(), length);
  }
}

void write_stream(DWORD which, std::string_view text) {
  const HANDLE stream = GetStdHandle(which);
  if (stream == nullptr || stream == INVALID_HANDLE_VALUE) return;
  (void)write_all(stream, text);
}

}  // namespace

std::optional<std::string> get_env(std::string_view name) {
  const auto wide_name = to_wide(name);
  if (!wide_name || wide_name->empty()) return std::nullopt;
  const auto value = wide_env(*wide_name);
  if (!value) return std::nullopt;
  return from_wide(*value);
}

OsResult<> set_env(std::string_view name, std::string_view value) {
  const auto wide_name = to_wide(name);
  const auto wide_value = to_wide(value);
  // The system keeps "NAME=VALUE" lines; a name with '=' past its first letter would be another.
  if (!wide_name || !wide_value || wide_name->empty() ||
      wide_name->find(L'=', 1) != std::wstring::npos) {
    return tl::unexpected(invalid_text());
  }
  if (!SetEnvironmentVariableW(wide_name->c_str(), wide_value->c_str())) {
    return tl::unexpected(last_error());
  }
  return {};
}

void unset_env(std::string_view name) {
  if (const auto wide_name = to_wide(name); wide_name && !wide_name->empty()) {
    SetEnvironmentVariableW(wide_name->c_str(), nullptr);
  }
}

std::optional<Path> profile_folder() {
  wchar_t* folder = nullptr;
  std::optional<Path> found;
  // The path, whether or not the folder is there or can be reached now: making the library's
  // folders below it is what tells.
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DONT_VERIFY, nullptr, &folder)) &&
      *folder != L'\0') {
    found = Path(folder);
  }
  CoTaskMemFree(folder);
  return found;
}

void use_utf8_console() { SetConsoleOutputCP(CP_UTF8); }

void write_stdout(std::string_view text) { write_stream(STD_OUTPUT_HANDLE, text); }

void write_stderr(std::string_view text) { write_stream(STD_ERROR_HANDLE, text); }

std::tm local_calendar(int64_t unix_seconds) {
  const auto time = static_cast<std::time_t>(unix_seconds);
  std::tm calendar{};
  localtime_s(&calendar, &time);
  return calendar;
}

std::optional<MemoryCounters> memory_counters() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
    return std::nullopt;
  }
  return MemoryCounters{counters.WorkingSetSize, counters.PagefileUsage,
                        counters.PeakWorkingSetSize};
}

OsResult<> fill_random(std::span<uint8_t> bytes) {
  while (!bytes.empty()) {
    const auto size = static_cast<ULONG>(std::min<size_t>(bytes.size(), 1U << 30));
    const NTSTATUS status =
        BCryptGenRandom(nullptr, bytes.data(), size, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      return tl::unexpected(
          std::error_code(static_cast<int>(RtlNtStatusToDosError(status)), std::system_category()));
    }
    bytes = bytes.subspan(size);
  }
  return {};
}

// The DLL registers no exit functions (module.cpp), and by the time a DLL's would run the system
// has ended every other thread, so there is nothing to fence.
void on_process_exit(void (* /*handler*/)()) {}

// A process cannot be forked.
bool on_fork(void (* /*prepare*/)(), void (* /*parent*/)(), void (* /*child*/)()) { return true; }

void name_this_thread(std::string_view name) {
  // Windows 10 1607 has it; an older system simply leaves the thread unnamed.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  const auto wide = to_wide(name);
  if (set_description != nullptr && wide) set_description(GetCurrentThread(), wide->c_str());
}

}  // namespace zolt::platform
