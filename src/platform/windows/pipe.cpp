#include "platform/pipe.h"

#include <algorithm>
#include <chrono>

#include "platform/windows/wide.h"

namespace zolt::platform {
namespace {

HANDLE as_handle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// How long `open` waits in all for a free instance of a busy pipe.
constexpr std::chrono::milliseconds BUSY_WAIT{5000};

// One overlapped transfer, waited for. The handle is overlapped so that another thread's transfer
// on it never queues behind this one.
template <class Transfer>
OsResult<DWORD> transfer(HANDLE pipe, Transfer start) {
  OVERLAPPED operation{};
  operation.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (operation.hEvent == nullptr) return tl::unexpected(last_error());
  DWORD count = 0;
  BOOL done = start(&operation);
  if (!done && GetLastError() == ERROR_IO_PENDING) {
    done = GetOverlappedResult(pipe, &operation, &count, TRUE);
  } else if (done) {
    done = GetOverlappedResult(pipe, &operation, &count, FALSE);
  }
  const std::error_code error = done ? std::error_code() : last_error();
  CloseHandle(operation.hEvent);
  if (error) return tl::unexpected(error);
  return count;
}

}  // namespace

OsResult<Pipe> Pipe::open(std::string_view name) {
  const auto wide = to_wide(name);
  if (!wide) return tl::unexpected(invalid_text());
  const auto deadline = std::chrono::steady_clock::now() + BUSY_WAIT;
  while (true) {
    const HANDLE handle = CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      Pipe pipe(reinterpret_cast<intptr_t>(handle));
      DWORD mode = PIPE_READMODE_BYTE;
      if (!SetNamedPipeHandleState(handle, &mode, nullptr, nullptr)) {
        return tl::unexpected(last_error());
      }
      return pipe;
    }
    const std::error_code error = last_error();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Every instance is taken: wait for one to come free, then race for it.
    if (error.value() != ERROR_PIPE_BUSY || left.count() <= 0) return tl::unexpected(error);
    if (!WaitNamedPipeW(wide->c_str(), static_cast<DWORD>(left.count())) &&
        GetLastError() != ERROR_FILE_NOT_FOUND) {
      return tl::unexpected(error);
    }
  }
}

Pipe::~Pipe() {
  if (handle_ != CLOSED) CloseHandle(as_handle(handle_));
}

OsResult<> Pipe::write(std::string_view bytes) {
  const HANDLE pipe = as_handle(handle_);
  while (!bytes.empty()) {
    const auto size = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1U << 30));
    const auto written = transfer(pipe, [&](OVERLAPPED* operation) {
      return WriteFile(pipe, bytes.data(), size, nullptr, operation);
    });
    if (!written) return tl::unexpected(written.error());
    if (*written == 0) return tl::unexpected(std::make_error_code(std::errc::io_error));
    bytes.remove_prefix(*written);
  }
  return {};
}

OsResult<size_t> Pipe::read(char* buffer, size_t capacity) {
  const HANDLE pipe = as_handle(handle_);
  const auto size = static_cast<DWORD>(std::min<size_t>(capacity, 1U << 30));
  const auto count = transfer(pipe, [&](OVERLAPPED* operation) {
    return ReadFile(pipe, buffer, size, nullptr, operation);
  });
  if (!count) {
    // The server has closed its end: the stream has ended.
    if (count.error().value() == ERROR_BROKEN_PIPE ||
        count.error().value() == ERROR_PIPE_NOT_CONNECTED) {
      return 0;
    }
    return tl::unexpected(count.error());
  }
  return static_cast<size_t>(*count);
}

}  // namespace zolt::platform
