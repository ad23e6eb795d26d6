// Writing values from text. Safe from any thread, and from inside host callbacks.
#pragma once

#include <string_view>

#include "memory/entry.h"
#include "types/lib_error.h"

namespace zolt::memory {

// What became of a text that was given to a value.
enum class SetOutcome {
  Written,
  Guarded,  // a set rule guards the value: nothing was written
  Kept,     // an empty text for an enum value: nothing was written
};

// Which values a write leaves alone. Each is judged by the layout that the write uses.
struct SetRules {
  bool leave_guarded = false;
  bool keep_enum_on_empty = false;
};

// Converts `text` by the value's data type code and writes it where the value is when the bytes
// are written, then logs "Set value: ". A failure writes nothing. A number takes its type's width,
// which the entry must have.
LibResult<SetOutcome> write_text(ValueKey key, std::string_view text, SetRules rules);

// `set_value`, except that an empty text leaves an enum value as it is.
LibResult<> update_get_action(ValueKey key, std::string_view text);

}  // namespace zolt::memory
