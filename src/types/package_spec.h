// A package's messages as the host defines them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zolt::types {

class JsonReader;

struct SpecData {
  static bool deserialize(JsonReader& reader, SpecData& out);

  // `get` and `set` are themselves JSON texts, for `parse_message_list`.
  std::optional<std::string> get;
  std::optional<std::string> set;
  std::optional<std::string> map;
};

struct Message {
  static bool deserialize(JsonReader& reader, Message& out);

  std::string NM;
  int32_t AT = 0;
  int32_t DT = 0;
  int32_t PF = 0;
  std::vector<std::string> PK;
};

Result<SpecData> parse_package_spec(std::string_view text);
Result<std::vector<Message>> parse_message_list(std::string_view text);

}  // namespace zolt::types
