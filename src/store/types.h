// Key and value types. Their names and widths are stored with every table and checked when it is
// opened, so they belong to the file format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zolt::store {

// Keys and values cross the store's interface in their encoded form.
using Bytes = std::string_view;

// Absent for a type of variable width.
using FixedWidth = std::optional<uint32_t>;

enum class TypeClassification : uint8_t { Internal = 1, UserDefined = 2 };

struct TypeName {
  TypeClassification classification = TypeClassification::Internal;
  std::string name;

  static TypeName internal(std::string_view name) { return {.name = std::string(name)}; }
  bool operator==(const TypeName&) const = default;
};

// How encoded keys are sorted.
enum class KeyOrder : uint8_t {
  Unknown,         // only the server knows; such a table can be created and repaired, not searched
  Text,            // UTF-8, as unsigned bytes
  Integers,        // a sequence of little-endian u64
  AllocatorState,  // a tag byte, then a little-endian u32
};

struct Codec {
  std::string_view name;
  FixedWidth width;
  KeyOrder order = KeyOrder::Unknown;

  TypeName type_name() const { return TypeName::internal(name); }
};

inline constexpr Codec STR_CODEC{"&str", std::nullopt, KeyOrder::Text};
inline constexpr Codec BYTES_CODEC{"&[u8]"};
inline constexpr Codec I64_CODEC{"i64", 8};
inline constexpr Codec BOOL_CODEC{"bool", 1};

// What a caller names to open a table.
struct TableDefinition {
  std::string_view name;
  Codec key = STR_CODEC;
  Codec value = BYTES_CODEC;
};

}  // namespace zolt::store
