/*
 * Appends type, enum and message definitions to a string as JSON, with the keys in a fixed order.
 * Messages and enums call the serializers of their parts, which add to the same string.
 */
#include "types/definitions.h"

#include "base/text.h"

namespace zolt::types {

void DataType::serialize(std::string& out) const {
  // In the order of `Kind`.
  static constexpr const char* NAMES[] = {"A",  "B",  "Bool", "F4", "F8", "I1", "I2", "I4",
                                          "I8", "U1", "U2",   "U4", "U8", "L",  "Num"};
  // `Char` and `Enum` carry data and become objects, such as `{"Char":12}`. They have no entry in
  // `NAMES`, so they must be handled before it is indexed.
  if (kind == Char) {
    out += R"({"Char":)" + std::to_string(size) + '}';
  } else if (kind == Enum) {
    out += R"({"Enum":)";
    append_json_string(out, enum_name);
    out += '}';
  } else {
    append_json_string(out, NAMES[kind]);
  }
}

void EnumValueDefinition::serialize(std::string& out) const {
  out += R"({"name":)";
  append_json_string(out, name);
  out += R"(,"value":)";
  out += value ? std::to_string(*value) : "null";
  out += '}';
}

void EnumDefinition::serialize(std::string& out) const {
  out += R"({"name":)";
  append_json_string(out, name);
  out += R"(,"values":[)";
  for (const auto& value : values) {
    // Each value ends in `}`, so a last character of `[` means that none has been written yet.
    if (out.back() != '[') out += ',';
    value.serialize(out);
  }
  out += "]}";
}

void MessageDefinition::serialize(std::string& out) const {
  out += R"({"key":)";
  append_json_string(out, key);
  out += R"(,"data_type":)";
  data_type.serialize(out);
  out += R"(,"properties":{)";
  for (const auto& [name, value] : properties) {
    if (out.back() != '{') out += ',';
    append_json_string(out, name);
    out += ':';
    append_json_string(out, value);
  }
  out += R"(},"file_path":)";
  append_json_string(out, file_path);
  out += '}';
}

}  // namespace zolt::types
