// The client end of a named pipe, as a blocking stream of bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace zolt::platform {

// When a call gives up. An operation that has not finished by then is cancelled, and the call
// returns only once it has ended, with `std::errc::timed_out`.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline NO_DEADLINE = Deadline::max();

// Closed on destruction. Used by one thread at a time.
class Pipe {
 public:
  // `name` is the full Windows name, `\\.\pipe\NAME`. While every instance of the pipe is taken,
  // waits for a free one until `deadline`, and then fails with the pipe's busy error. On POSIX, a
  // listener whose queue of connections not yet accepted is full is busy, and the error EAGAIN.
  static OsResult<Pipe> open(std::string_view name, Deadline deadline = NO_DEADLINE);

  Pipe(Pipe&& other) noexcept : handle_(std::exchange(other.handle_, CLOSED)) {}
  Pipe& operator=(Pipe&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~Pipe();

  // Writes all of `bytes`. A server that has gone is an error, never a signal.
  OsResult<> write(std::string_view bytes, Deadline deadline = NO_DEADLINE);
  // Reads once; 0 means that the server has closed its end.
  OsResult<size_t> read(char* buffer, size_t capacity, Deadline deadline = NO_DEADLINE);

 private:
  static constexpr intptr_t CLOSED = -1;
  explicit Pipe(intptr_t handle) : handle_(handle) {}

  intptr_t handle_;
};

}  // namespace zolt::platform
