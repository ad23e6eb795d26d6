// Views of the server's shared memory, and copies in and out of them. The view that the library
// uses, SHARED_MEMORY_MAP, is kept by the storage (storage.h), under the lock of the directory, so
// that a read takes one lock. No lock is shared with the server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "memory/entry.h"
#include "platform/shared_memory.h"
#include "types/lib_error.h"

namespace zolt::memory {

using View = std::shared_ptr<const platform::SharedMemory>;

// Maps the server's memory afresh and makes it SHARED_MEMORY_MAP. A failure leaves the old view in
// place. Both are defined with the storage, which keeps the view.
LibResult<> open_shared_memory_map();
bool is_shared_memory_open();

// A fresh view of the whole memory, which only the server creates.
LibResult<View> map_shared_memory();
// What the lines that follow an open tell: the view's size, and how many bytes of its start were
// looked at and found all zero, if they were.
struct OpenedView {
  size_t size = 0;
  size_t zeros = 0;
};
// Looks at the start of the view, and so must be called under the lock that writes to it take.
OpenedView look_at_opened(const platform::SharedMemory& view);
// A warning when the memory's start is all zero, and its size.
void log_opened(const OpenedView& opened);

// The value's bytes where they lie in the view, which must hold the whole value. The server may
// change them at any time: a reader copies them once before it looks at them. Inline, as every
// read asks it.
LibResult<std::string_view> find_in_view(const platform::SharedMemory& view,
                                         const ValueLayout& value);
// Fills the value's first `width` bytes with `bytes`, cut or padded with zeros. Writes nothing
// when that would reach outside the value or the view.
LibResult<> copy_in(const platform::SharedMemory& view, const ValueLayout& value, size_t width,
                    std::string_view bytes);
LibResult<> flush_view(const platform::SharedMemory& view);

LibError no_view_error();
LibError out_of_bounds_error(const ValueLayout& value, size_t view_size);

inline LibResult<std::string_view> find_in_view(const platform::SharedMemory& view,
                                                const ValueLayout& value) {
  const std::span<char> bytes = view.bytes();
  // A negative number becomes one that no view can reach.
  const auto offset = static_cast<uint64_t>(int64_t{value.offset});
  const auto length = static_cast<uint64_t>(int64_t{value.length});
  if (offset > bytes.size() || length > bytes.size() - offset) {
    return tl::unexpected(out_of_bounds_error(value, bytes.size()));
  }
  return std::string_view(bytes.data() + offset, length);
}

// Only the server creates the memory: logs the refusal and returns -1.
int32_t create_memory(std::string_view name, int32_t size);

}  // namespace zolt::memory
