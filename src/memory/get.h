// Reading values as text. Safe from any thread, and from inside host callbacks.
#pragma once

#include <string>
#include <string_view>

#include "memory/entry.h"
#include "types/lib_error.h"

namespace zolt::memory {

// The host's reading, which replaces `text`. A missing value is reported to the key-not-found
// callback and logged. `text` must be the call's own: the host may read values inside the lines
// that a read logs, on the same thread.
LibResult<> get_memory_value(const ValueKey& key, std::string& text);
// The same for a key that may be model-qualified ("@...").
LibResult<> get(std::string_view group, std::string_view key, std::string& text);

// A step watcher's reading: a miss is silent, and an enum without its item gives the position.
LibResult<std::string> get_value_text(ValueKey key);

}  // namespace zolt::memory
