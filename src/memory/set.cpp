#include "memory/set.h"

#include "logger/log.h"
#include "memory/codec.h"
#include "memory/storage.h"

namespace zolt::memory {
namespace {

// The bytes of a value, an enum value's by the item's number or by a number given as it is.
LibResult<std::string> encode(const ValueAndEnum& target, std::string_view text) {
  const ValueLayout& layout = target.layout;
  if (layout.code() != TypeCode::Enum) return encode_value(layout.code(), text);
  if (layout.enum_id < 0) return fail(LibError::NotExists, "Invalid enum ID: {}", layout.enum_id);
  if (!target.enumeration) {
    return fail(LibError::NotExists, "Enum ID {} not found", layout.enum_id);
  }
  return encode_enum(*target.enumeration, text);
}

}  // namespace

LibResult<SetOutcome> write_text(ValueKey key, std::string_view text, SetRules rules) {
  // A write that finds the storage changed since its lookup starts again from the lookup: the
  // value may have moved, or its enumeration been replaced.
  for (;;) {
    ZOLT_ASSIGN(const ValueAndEnum target, find_value_and_enum(key));
    const PlacedLayout& layout = target.layout;
    if (rules.leave_guarded && layout.set_rule_exists) return SetOutcome::Guarded;
    if (rules.keep_enum_on_empty && text.empty() && layout.code() == TypeCode::Enum) {
      return SetOutcome::Kept;
    }
    ZOLT_ASSIGN(const std::string bytes, encode(target, text));
    // Text fills its whole entry; a negative length is refused by the write.
    const size_t width = type_width(layout.code()).value_or(layout.length > 0 ? layout.length : 0);
    ZOLT_ASSIGN(const bool written, write_value(layout, width, bytes));
    if (written) break;
  }
  log.info("Set value: {}.{} = {}", key.group, key.message, text);
  return SetOutcome::Written;
}

LibResult<> update_get_action(ValueKey key, std::string_view text) {
  ZOLT_TRY(write_text(key, text, {.keep_enum_on_empty = true}));
  return {};
}

}  // namespace zolt::memory
