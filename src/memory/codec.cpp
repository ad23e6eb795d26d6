#include "memory/codec.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/float_text.h"
#include "base/text.h"

namespace zolt::memory {
namespace {

static_assert(std::endian::native == std::endian::little, "the shared memory is little-endian");

template <class T>
std::optional<T> load(std::string_view bytes) {
  if (bytes.size() < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes.data(), sizeof(T));
  return value;
}

template <class T>
std::string bytes_of(T value) {
  return {reinterpret_cast<const char*>(&value), sizeof(T)};
}

template <class T>
void append_integer(std::string& out, std::string_view bytes) {
  char digits[24];
  const auto written = std::to_chars(digits, std::end(digits), load<T>(bytes).value_or(0));
  out.append(digits, static_cast<size_t>(written.ptr - digits));
}

template <class T>
void append_real(std::string& out, std::string_view bytes) {
  if (const auto value = load<T>(bytes)) {
    append_float(out, *value);
  } else {
    out += "0.0";
  }
}

void append_hex(std::string& out, std::string_view bytes, std::string_view separator) {
  constexpr std::string_view HEX = "0123456789abcdef";
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<uint8_t>(bytes[i]);
    if (i > 0) out += separator;
    out += HEX[byte >> 4];
    out += HEX[byte & 0xF];
  }
}

bool take_prefix(std::string_view& text, char prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(1);
  return true;
}

// The bit pattern of "+"? digits, or for a signed type also of "-" digits.
template <class Bits>
LibResult<Bits> parse_integer(std::string_view text, bool is_signed) {
  if (text.empty()) return fail(LibError::Parse, "cannot parse integer from empty string");
  const bool negative = !take_prefix(text, '+') && is_signed && take_prefix(text, '-');

  Bits magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  constexpr Bits LOWEST_MAGNITUDE = std::numeric_limits<Bits>::max() / 2 + 1;
  if (error == std::errc::result_out_of_range || (negative && magnitude > LOWEST_MAGNITUDE)) {
    return fail(LibError::Parse, "number too large to fit in target type");
  }
  if (error != std::errc() || end != text.data() + text.size()) {
    return fail(LibError::Parse, "invalid digit found in string");
  }
  return negative ? static_cast<Bits>(0 - magnitude) : magnitude;
}

// Of a well-formed unsigned number that no float can hold: whether it is huge rather than tiny.
bool is_huge(std::string_view number) {
  const std::string_view digits = number.substr(0, number.find_first_of("eE"));
  const auto point = static_cast<int64_t>(std::min(digits.find('.'), digits.size()));
  const auto first = static_cast<int64_t>(digits.find_first_not_of("0."));

  std::string_view power = number.substr(std::min(digits.size() + 1, number.size()));
  const bool negative = !take_prefix(power, '+') && take_prefix(power, '-');
  int64_t exponent = 0;
  const auto read = std::from_chars(power.data(), power.data() + power.size(), exponent);
  if (read.ec == std::errc::result_out_of_range) return !negative;
  return (negative ? -exponent : exponent) > first - point;
}

template <class T>
LibResult<T> parse_real(std::string_view text) {
  if (text.empty()) return fail(LibError::Parse, "cannot parse float from empty string");
  const bool negative = !take_prefix(text, '+') && take_prefix(text, '-');

  T value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars would also take a second sign and "nan(...)".
  if (error == std::errc::invalid_argument || end != text.data() + text.size() ||
      text.starts_with('-') || text.ends_with(')')) {
    return fail(LibError::Parse, "invalid float literal");
  }
  if (error == std::errc::result_out_of_range) {
    value = is_huge(text) ? std::numeric_limits<T>::infinity() : 0;
  }
  return negative ? -value : value;
}

}  // namespace

void append_value_text(std::string& out, TypeCode code, std::string_view bytes) {
  using enum TypeCode;
  switch (code) {
    case Text:
    case OtherText:
      return append_utf8_lossy(out, bytes.substr(0, bytes.find_last_not_of('\0') + 1));
    case Bool: out += load<uint8_t>(bytes).value_or(0) != 0 ? "true" : "false"; return;
    case I8: return append_integer<int8_t>(out, bytes);
    case I16: return append_integer<int16_t>(out, bytes);
    case I32: return append_integer<int32_t>(out, bytes);
    case I64: return append_integer<int64_t>(out, bytes);
    case U8: return append_integer<uint8_t>(out, bytes);
    case Enum:
    case U16: return append_integer<uint16_t>(out, bytes);
    case U32: return append_integer<uint32_t>(out, bytes);
    case U64: return append_integer<uint64_t>(out, bytes);
    case F32: return append_real<float>(out, bytes);
    case F64: return append_real<double>(out, bytes);
    case Bytes: return append_hex(out, bytes, "");
    default: return append_hex(out, bytes, " ");
  }
}

std::optional<uint16_t> enum_position(std::string_view bytes) { return load<uint16_t>(bytes); }

LibResult<std::string> encode_value(TypeCode code, std::string_view text) {
  using enum TypeCode;
  switch (code) {
    case Text:
    case OtherText: return std::string(text);
    case Bool: return bytes_of<uint8_t>(text == "1" || text == "true");
    case I32:
    case U32: return parse_integer<uint32_t>(text, code == I32).map(bytes_of<uint32_t>);
    case I64:
    case U64: return parse_integer<uint64_t>(text, code == I64).map(bytes_of<uint64_t>);
    case F32: return parse_real<float>(text).map(bytes_of<float>);
    case F64: return parse_real<double>(text).map(bytes_of<double>);
    default: return fail(LibError::Unknown, "Unsupported datatype");
  }
}

LibResult<std::string> encode_enum(const types::Enum& definition, std::string_view text) {
  if (const auto number = parse_integer<uint16_t>(text, false)) return bytes_of(*number);
  for (const types::EnumItem& item : definition.list.items) {
    if (equal_ignoring_ascii_case(item.text, text)) return bytes_of(item.number);
  }
  return fail(LibError::NotExists, "Enum value '{}' not found in enum '{}'", text, definition.key);
}

}  // namespace zolt::memory
