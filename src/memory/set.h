// Writing values from text. Safe from any thread, and from inside host callbacks.
#pragma once

#include <string_view>

#include "memory/entry.h"
#include "types/lib_error.h"

namespace zolt::memory {

// Converts `text` by the entry's data type code and writes it, then logs "Set value: ". A failure
// writes nothing. A number takes its type's width, which the entry must have.
LibResult<> set_value(ValueKey key, std::string_view text);

// `set_value`, except that an empty text leaves an enum value as it is.
LibResult<> update_get_action(ValueKey key, std::string_view text);

}  // namespace zolt::memory
