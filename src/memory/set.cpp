#include "memory/set.h"

#include "logger/log.h"
#include "memory/codec.h"
#include "memory/enums.h"
#include "memory/storage.h"

namespace zolt::memory {
namespace {

// The bytes of an enum value, by the item's number or by a number given as it is.
LibResult<std::string> encode_enum_value(const ValueLayout& layout, std::string_view text) {
  if (layout.enum_id < 0) return fail(LibError::NotExists, "Invalid enum ID: {}", layout.enum_id);
  const auto definition = find_enum(layout.enum_id);
  if (!definition) return fail(LibError::NotExists, "Enum ID {} not found", layout.enum_id);
  return encode_enum(*definition, text);
}

}  // namespace

LibResult<> set_value(ValueKey key, std::string_view text) {
  ZOLT_ASSIGN(const ValueLayout layout, get_message_layout(key));
  const TypeCode code = layout.code();
  ZOLT_ASSIGN(const std::string bytes,
              code == TypeCode::Enum ? encode_enum_value(layout, text) : encode_value(code, text));
  // Text fills its whole entry; a negative length is refused by the write.
  const size_t width = type_width(code).value_or(layout.length > 0 ? layout.length : 0);
  ZOLT_TRY(write_value(layout, width, bytes));
  log.info("Set value: {}.{} = {}", key.group, key.message, text);
  return {};
}

LibResult<> update_get_action(ValueKey key, std::string_view text) {
  if (text.empty()) {
    const auto layout = get_message_layout(key);
    if (layout && layout->code() == TypeCode::Enum) return {};
  }
  return set_value(key, text);
}

}  // namespace zolt::memory
