// SHARED_MEMORY_MAP: the view of the server's shared memory. Safe from any thread. The library's
// own reads and writes exclude each other, but no lock is shared with the server.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "memory/entry.h"
#include "types/lib_error.h"

namespace zolt::memory {

// Maps the memory afresh and replaces the view. A failure leaves the old view in place.
LibResult<> open_shared_memory_map();
bool is_shared_memory_open();
// Only the server creates the memory: logs the refusal and returns -1.
int32_t create_memory(std::string_view name, int32_t size);

// Copies the value's first `limit` bytes, or all when it has fewer, into `bytes`. The whole value
// must lie inside the view.
LibResult<> read_shared_memory(const ValueLayout& value, size_t limit, std::string& bytes);
// Fills the value's first `width` bytes with `bytes`, cut or padded with zeros, and flushes.
// Writes nothing when that would reach outside the value or the view.
LibResult<> write_shared_memory(const ValueLayout& value, size_t width, std::string_view bytes);

}  // namespace zolt::memory
