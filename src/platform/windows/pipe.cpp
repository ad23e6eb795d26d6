#include "platform/pipe.h"

#include <algorithm>

#include "platform/windows/wide.h"

namespace zolt::platform {
namespace {

HANDLE as_handle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

std::error_code timed_out() { return std::make_error_code(std::errc::timed_out); }

// What is left until `deadline`, in whole milliseconds rounded up: INFINITE without one, 0 once
// it has passed.
DWORD milliseconds_left(Deadline deadline) {
  if (deadline == NO_DEADLINE) return INFINITE;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<DWORD>(std::clamp<int64_t>(left.count(), 0, INFINITE - 1));
}

// One overlapped transfer, waited for until `deadline`. The handle is overlapped so that another
// thread's transfer on it never queues behind this one. A transfer still pending at the deadline
// is cancelled, and waited for: the system writes to `operation` and to the caller's buffer until
// it has ended, and a pending transfer keeps the pipe's instance at the server taken.
template <class Transfer>
OsResult<DWORD> transfer(HANDLE pipe, Deadline deadline, Transfer start) {
  OVERLAPPED operation{};
  operation.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (operation.hEvent == nullptr) return tl::unexpected(last_error());
  DWORD count = 0;
  std::error_code error;
  if (start(&operation)) {
    if (!GetOverlappedResult(pipe, &operation, &count, FALSE)) error = last_error();
  } else if (GetLastError() != ERROR_IO_PENDING) {
    error = last_error();
  } else {
    const bool late =
        WaitForSingleObject(operation.hEvent, milliseconds_left(deadline)) == WAIT_TIMEOUT;
    if (late) CancelIoEx(pipe, &operation);
    if (!GetOverlappedResult(pipe, &operation, &count, TRUE)) {
      // What the cancel ended is the time-out; what ended it meanwhile is its own error.
      error = late && GetLastError() == ERROR_OPERATION_ABORTED ? timed_out() : last_error();
    }
  }
  CloseHandle(operation.hEvent);
  if (error) return tl::unexpected(error);
  return count;
}

}  // namespace

OsResult<Pipe> Pipe::open(std::string_view name, Deadline deadline) {
  const auto wide = to_wide(name);
  if (!wide) return tl::unexpected(invalid_text());
  while (true) {
    // At identification level the server can learn who connected, but cannot act as them.
    const HANDLE handle = CreateFileW(
        wide->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      Pipe pipe(reinterpret_cast<intptr_t>(handle));
      DWORD mode = PIPE_READMODE_BYTE;
      if (!SetNamedPipeHandleState(handle, &mode, nullptr, nullptr)) {
        return tl::unexpected(last_error());
      }
      return pipe;
    }
    const std::error_code error = last_error();
    if (error.value() != ERROR_PIPE_BUSY) return tl::unexpected(error);
    // Every instance is taken: wait for one to come free, then race for it. A wait of 0 would be
    // the pipe's own default wait.
    const DWORD left = milliseconds_left(deadline);
    if (left == 0) return tl::unexpected(error);
    if (!WaitNamedPipeW(wide->c_str(), left == INFINITE ? NMPWAIT_WAIT_FOREVER : left)) {
      const DWORD waited = GetLastError();
      if (waited == ERROR_SEM_TIMEOUT) return tl::unexpected(error);
      // The pipe went away meanwhile: the next open says so.
      if (waited != ERROR_FILE_NOT_FOUND) {
        return tl::unexpected(std::error_code(static_cast<int>(waited), std::system_category()));
      }
    }
  }
}

Pipe::~Pipe() {
  if (handle_ != CLOSED) CloseHandle(as_handle(handle_));
}

OsResult<> Pipe::write(std::string_view bytes, Deadline deadline) {
  const HANDLE pipe = as_handle(handle_);
  while (!bytes.empty()) {
    const auto size = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1U << 30));
    const auto written = transfer(pipe, deadline, [&](OVERLAPPED* operation) {
      return WriteFile(pipe, bytes.data(), size, nullptr, operation);
    });
    if (!written) return tl::unexpected(written.error());
    if (*written == 0) return tl::unexpected(std::make_error_code(std::errc::io_error));
    bytes.remove_prefix(*written);
  }
  return {};
}

OsResult<size_t> Pipe::read(char* buffer, size_t capacity, Deadline deadline) {
  const HANDLE pipe = as_handle(handle_);
  const auto size = static_cast<DWORD>(std::min<size_t>(capacity, 1U << 30));
  const auto count = transfer(pipe, deadline, [&](OVERLAPPED* operation) {
    return ReadFile(pipe, buffer, size, nullptr, operation);
  });
  if (!count) {
    // The server has closed its end: the stream has ended.
    const std::error_code error = count.error();
    if (error.category() == std::system_category() &&
        (error.value() == ERROR_BROKEN_PIPE || error.value() == ERROR_PIPE_NOT_CONNECTED)) {
      return 0;
    }
    return tl::unexpected(count.error());
  }
  return static_cast<size_t>(*count);
}

}  // namespace zolt::platform
