// The client end of a named pipe, as a blocking stream of bytes.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace zolt::platform {

// Closed on destruction. Used by one thread at a time.
class Pipe {
 public:
  // `name` is the full Windows name, `\\.\pipe\NAME`. Waits while the server is busy.
  static OsResult<Pipe> open(std::string_view name);

  Pipe(Pipe&& other) noexcept : handle_(std::exchange(other.handle_, CLOSED)) {}
  Pipe& operator=(Pipe&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~Pipe();

  // Writes all of `bytes`. A server that has gone is an error, never a signal.
  OsResult<> write(std::string_view bytes);
  // Reads once; 0 means that the server has closed its end.
  OsResult<size_t> read(char* buffer, size_t capacity);

 private:
  static constexpr intptr_t CLOSED = -1;
  explicit Pipe(intptr_t handle) : handle_(handle) {}

  intptr_t handle_;
};

}  // namespace zolt::platform
