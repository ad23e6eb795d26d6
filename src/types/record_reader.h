// Reads a record from JSON by a table of its fields. A record is written as an object, with its
// members in any order and unknown ones skipped, or as an array of its fields in declared order.
#pragma once

#include <concepts>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "types/json_reader.h"

namespace zolt::types {

enum class Presence {
  Required,
  Optional,   // an object may leave it out
  Defaulted,  // so may the end of an array
};

struct Field {
  std::string_view key;
  Presence presence;
  bool (*read)(JsonReader& reader, void* record);
};

// `fields` (at most 32) must have been made for the type that `record` points to.
bool read_record(JsonReader& reader, std::string_view name, std::span<const Field> fields,
                 void* record);

inline bool read_value(JsonReader& reader, std::string& out) { return reader.read_text(out); }
inline bool read_value(JsonReader& reader, bool& out) { return reader.read_bool(out); }

template <std::integral Integer>
bool read_value(JsonReader& reader, Integer& out) {
  using Limits = std::numeric_limits<Integer>;
  static const std::string expected =
      fmt::format("{}{}", Limits::is_signed ? 'i' : 'u', sizeof(Integer) * 8);
  int64_t value = 0;
  if (!reader.read_integer(value, Limits::min(), Limits::max(), expected)) return false;
  out = static_cast<Integer>(value);
  return true;
}

template <class Record>
requires requires { &Record::deserialize; }
bool read_value(JsonReader& reader, Record& out) { return Record::deserialize(reader, out); }

template <class Element>
bool read_value(JsonReader& reader, std::vector<Element>& out) {
  if (!reader.take('[')) return reader.refuse_type("a sequence");
  for (;;) {
    const auto next = reader.next_item(']', out.empty());
    if (next != JsonReader::Next::Item) return next == JsonReader::Next::End;
    if (!read_value(reader, out.emplace_back())) return false;
  }
}

template <class Value>
bool read_value(JsonReader& reader, std::optional<Value>& out) {
  return reader.take_null() || read_value(reader, out.emplace());
}

template <class Record, class Value>
Value& member_of(void* record, Value Record::*member) {
  return static_cast<Record*>(record)->*member;
}

// A row of a field table: `field<&Step::NM>("NM")`.
template <auto MEMBER>
constexpr Field field(std::string_view key, Presence presence = Presence::Required) {
  return {key, presence, [](JsonReader& reader, void* record) {
            return read_value(reader, member_of(record, MEMBER));
          }};
}

// Reads one value from the whole of `text`.
template <class Value>
Result<Value> parse_document(std::string_view text) {
  JsonReader reader(text);
  Value value;
  if (!read_value(reader, value) || !reader.finish()) return tl::unexpected(reader.error());
  return value;
}

}  // namespace zolt::types
