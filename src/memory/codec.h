// Between a value's bytes and its text. Pure functions; enums are resolved by their callers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "memory/entry.h"
#include "types/enum_spec.h"
#include "types/lib_error.h"

namespace zolt::memory {

// How many bytes a value of this type takes; nothing when it takes its entry's whole length.
constexpr std::optional<size_t> type_width(TypeCode code) {
  using enum TypeCode;
  switch (code) {
    case Bool:
    case I8:
    case U8: return 1;
    case Enum:
    case I16:
    case U16: return 2;
    case I32:
    case U32:
    case F32: return 4;
    case I64:
    case U64:
    case F64: return 8;
    default: return std::nullopt;
  }
}

// Appends the text of a value, of which `bytes` may be too few. An enum gives its position.
void append_value_text(std::string& out, TypeCode code, std::string_view bytes);
// The position that an enum value selects, unless there are too few bytes.
std::optional<uint16_t> enum_position(std::string_view bytes);

// The bytes that `text` is stored as, for every code but `Enum`. Text is neither cut nor padded.
LibResult<std::string> encode_value(TypeCode code, std::string_view text);
// The bytes of a number from 0 to 65535, or else of the number of the item with this text.
LibResult<std::string> encode_enum(const types::Enum& definition, std::string_view text);

}  // namespace zolt::memory
