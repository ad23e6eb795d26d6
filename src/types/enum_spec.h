// An enumeration as the host defines it: a named list of numbered texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zolt::types {

class JsonReader;

struct EnumItem {
  static bool deserialize(JsonReader& reader, EnumItem& out);

  uint16_t number = 0;
  std::string text;
};

struct EnumItemList {
  static bool deserialize(JsonReader& reader, EnumItemList& out);

  std::vector<EnumItem> items;
};

struct Enum {
  static bool deserialize(JsonReader& reader, Enum& out);

  std::string key;
  EnumItemList list;
};

Result<Enum> parse_enum_spec(std::string_view text);

}  // namespace zolt::types
