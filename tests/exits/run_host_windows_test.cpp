/*
 * Starts a host that lies beside the test program, waits for it with a time limit, and returns its
 * exit code with what it wrote to its standard error. Names and arguments are converted from UTF-8
 * to UTF-16 for the wide Windows calls. The child inherits handles for NUL and for the errors
 * file, and the parent closes its own copies right after the start. The file is read back once the
 * process has ended.
 */
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "run_host.h"

namespace zolt::test {
namespace {

// Far above any run's time (a callback that never comes ends a run in 20 s); a run that takes it
// hangs. Short enough that the test program's own limit under Wine leaves room to say so.
constexpr std::chrono::milliseconds RUN_LIMIT(30'000);

// The first call measures and the second fills. The length is passed explicitly, so no terminator
// is counted, and an empty text gives an empty result.
std::wstring wide(const std::string& text) {
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring converted(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), converted.data(),
                      size);
  return converted;
}

// The hosts are built beside the test program.
std::wstring beside_this_program(const std::string& name) {
  std::wstring own(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size()));
    // A path that does not fit is cut and the returned length equals the buffer's size, so only a
    // smaller length means the whole path; otherwise the buffer doubles.
    if (length < own.size()) {
      own.resize(length);
      break;
    }
    own.resize(own.size() * 2);
  }
  return own.substr(0, own.find_last_of(L"\\/") + 1) + wide(name);
}

std::string read_all(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The TRUE makes the handle inheritable, without which the child could not use it. The caller
// checks for INVALID_HANDLE_VALUE and closes the handle.
HANDLE inheritable(const std::wstring& path, DWORD disposition) {
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

Outcome run_host(const std::string& program, const std::vector<std::string>& arguments,
                 const std::string& errors_file, std::optional<std::chrono::milliseconds> limit) {
  const std::wstring path = beside_this_program(program);
  // The arguments are words without spaces or quotes.
  std::wstring command = L"\"" + path + L"\"";
  for (const std::string& argument : arguments) command += L" " + wide(argument);

  const HANDLE output = inheritable(L"NUL", OPEN_EXISTING);
  const HANDLE errors = inheritable(wide(errors_file), CREATE_ALWAYS);
  // Either open may have failed alone, so the one that succeeded is closed.
  if (output == INVALID_HANDLE_VALUE || errors == INVALID_HANDLE_VALUE) {
    if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
    if (errors != INVALID_HANDLE_VALUE) CloseHandle(errors);
    return {false, false, 0, "the host's output files could not be opened"};
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = output;
  startup.hStdError = errors;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write to the command line, hence the mutable data().
  const BOOL created = CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &startup, &process);
  // Read before the CloseHandle calls, which could overwrite it.
  const DWORD create_error = GetLastError();
  CloseHandle(output);
  CloseHandle(errors);
  if (!created) {
    return {false, false, 0, "CreateProcess: Windows error " + std::to_string(create_error)};
  }
  CloseHandle(process.hThread);

  Outcome outcome;
  const auto wait = static_cast<DWORD>(limit.value_or(RUN_LIMIT).count());
  if (WaitForSingleObject(process.hProcess, wait) != WAIT_OBJECT_0) {
    outcome.hung = true;
    TerminateProcess(process.hProcess, 1);
    // TerminateProcess only requests the end, so this waits until the process is really gone
    // before its code and file are read.
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  outcome.status = static_cast<int>(code);
  outcome.errors = read_all(errors_file);
  return outcome;
}

bool ended_well(const Outcome& outcome) {
  return outcome.started && !outcome.hung && outcome.status == 0;
}

// The casts undo the signed storage: 0xC0000005 is negative as an int, but prints as "exit code
// 3221225477 (0xC0000005)".
std::string how_it_ended(const Outcome& outcome) {
  if (outcome.hung) return "hung";
  if (!outcome.started) return "not started";
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(outcome.status));
  return "exit code " + std::to_string(static_cast<unsigned>(outcome.status)) + " (" + code + ")";
}

}  // namespace zolt::test
