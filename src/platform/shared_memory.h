// Named shared memory that another process has created.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "platform/error.h"

namespace zolt::platform {

// A read-write view of a whole mapping, unmapped on destruction. It takes no lock, and the other
// process may change the bytes at any time.
class SharedMemory {
 public:
  struct OpenError {
    enum class Step { Open, Map };  // A view whose size cannot be found counts as not mapped.
    Step step;
    std::error_code code;
  };

  // `name` has no prefix: "x" is `Local\x` on Windows and `/x` elsewhere. Creates nothing.
  static tl::expected<std::unique_ptr<SharedMemory>, OpenError> open(std::string_view name);

  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  ~SharedMemory();

  std::span<char> bytes() const { return bytes_; }
  // Flushes the whole view.
  OsResult<> flush() const;

 private:
  SharedMemory(std::span<char> bytes, void* mapping_handle)
      : bytes_(bytes), mapping_handle_(mapping_handle) {}

  std::span<char> bytes_;
  void* mapping_handle_ [[maybe_unused]];  // Windows only: it keeps the mapping's name alive.
};

}  // namespace zolt::platform
