// The records that describe a process value, and the forms of its key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zolt::memory {

// The data type codes that have a text form of their own. Any other code is shown as bytes.
enum class TypeCode : uint8_t {
  Text = 2,
  Enum = 3,
  Bytes = 5,
  Bool = 6,
  OtherText = 7,
  I8 = 9,
  I16 = 10,
  I32 = 11,
  I64 = 12,
  F32 = 13,
  F64 = 14,
  U8 = 15,
  U16 = 16,
  U32 = 17,
  U64 = 18,
};

// Where a value lies in the shared memory and how its bytes are read. The numbers are the
// server's or the host's, unchecked: they are tested at each access.
struct ValueLayout {
  int32_t offset = 0;
  int32_t length = 0;
  int32_t datatype = 0;
  int32_t enum_id = 0;
  int32_t flags = 0;
  bool set_rule_exists = false;

  // Only the low 8 bits of `datatype` choose a conversion.
  TypeCode code() const { return static_cast<TypeCode>(datatype & 0xFF); }
};

// One message of a group.
struct MemoryEntry {
  std::string property;
  std::string pkg;  // "package.method", or empty
  ValueLayout layout;
};

// One value as the server describes it.
struct MemoryRegion {
  std::string key;
  std::string pkg;
  std::string property;
  ValueLayout layout;
};

// Names a value. It refers to text that someone else owns.
struct ValueKey {
  std::string_view group;
  std::string_view message;

  // "group.message"
  std::string text() const;
  bool operator==(const ValueKey&) const = default;
};

// Splits "group.message", which must hold exactly one dot.
std::optional<ValueKey> split_value_key(std::string_view key);
// Splits a region's key: "group.message" or "group/page.message".
std::optional<ValueKey> parse_memory_key(std::string_view key);
// The "group/page" of a region's key, when it has one.
std::optional<std::string_view> page_of_key(std::string_view key);

}  // namespace zolt::memory
