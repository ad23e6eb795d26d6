// The definitions kept in the project database. Each `serialize` appends compact JSON to `out`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zolt::types {

struct DataType {
  enum Kind { A, B, Bool, F4, F8, I1, I2, I4, I8, U1, U2, U4, U8, L, Num, Char, Enum };

  void serialize(std::string& out) const;
  bool operator==(const DataType&) const = default;

  Kind kind = Num;
  uint64_t size = 0;        // of a `Char`
  std::string enum_name{};  // of an `Enum`
};

struct EnumValueDefinition {
  void serialize(std::string& out) const;

  std::string name;
  std::optional<int32_t> value;
};

struct EnumDefinition {
  void serialize(std::string& out) const;

  std::string name;
  std::vector<EnumValueDefinition> values;
};

struct MessageDefinition {
  void serialize(std::string& out) const;

  std::string key;
  DataType data_type;
  std::vector<std::pair<std::string, std::string>> properties;  // written in this order
  std::string file_path;
};

}  // namespace zolt::types
