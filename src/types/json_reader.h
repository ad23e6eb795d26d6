// A strict pull reader of JSON: no byte-order mark, no narrowing of numbers, and failures that name
// their line and column. The text must be valid UTF-8 and outlive the reader. For one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zolt::types {

// Every function that reads skips white space first and returns false after recording a failure.
class JsonReader {
 public:
  enum class Next { Item, End, Failed };

  explicit JsonReader(std::string_view text) : text_(text) {}

  // Each consumes its token if that comes next, and records no failure.
  bool take(char token);
  bool take_null();
  // Whether the next token begins with `token`; consumes nothing.
  bool at(char token) { return peek() == token; }
  bool at_number();

  bool read_text(std::string& out);
  bool read_bool(bool& out);
  bool read_integer(int64_t& out, int64_t min, int64_t max, std::string_view expected);
  // A number as it is written. The view lasts until the next read.
  bool read_number(std::string_view& out);
  // A member's name and its colon. The view lasts until the next read.
  bool read_key(std::string_view& out);
  // Inside an array or object that ends with `closer`: passes the comma, or the closer.
  Next next_item(char closer, bool first);
  // Checks one value of any depth, without recursion.
  bool skip_value();
  // Only white space may be left.
  bool finish();

  bool refuse(std::string_view message);
  // Refuses the value that comes next as not being what is `expected`.
  bool refuse_type(std::string_view expected);
  const std::string& error() const { return error_; }

 private:
  static constexpr int END_OF_TEXT = -1;

  int current() const {
    return position_ < text_.size() ? static_cast<unsigned char>(text_[position_]) : END_OF_TEXT;
  }
  int peek();
  bool take_word(std::string_view word);
  bool scan_string(std::string_view& out);
  bool scan_escape();
  bool scan_unicode_escape();
  bool scan_hex(char32_t& out);
  bool scan_digits();
  bool scan_number(std::string_view& out);
  bool scan_scalar();
  bool refuse_next(std::string_view message);

  std::string_view text_;
  size_t position_ = 0;
  std::string unescaped_;
  std::string error_;
};

// Reads the object that comes next, calling `member(key)` for each member, which reads or skips its
// value and returns false after a failure. The key lasts until that read.
template <class Member>
bool read_object(JsonReader& reader, Member&& member) {
  if (!reader.take('{')) return reader.refuse_type("a map");
  for (bool first = true;; first = false) {
    const JsonReader::Next next = reader.next_item('}', first);
    if (next != JsonReader::Next::Item) return next == JsonReader::Next::End;
    std::string_view key;
    if (!reader.read_key(key) || !member(key)) return false;
  }
}

// A member's value, as the last member of its name in an object left it.
struct JsonField {
  enum class Kind : uint8_t { Absent, Text, Number, Other };
  Kind kind = Kind::Absent;
  std::string value;  // the text, or the number as it is written

  bool is_text() const { return kind == Kind::Text; }
  // The number when it is an integer that the type holds.
  std::optional<int64_t> as_int64() const;
  std::optional<uint64_t> as_uint64() const;
};

// Reads the value that comes next into `field`.
bool read_field(JsonReader& reader, JsonField& field);

// Reads `text`, bytes that may be invalid UTF-8, as one JSON value; when it is an object, fills
// `fields[i]` from its members named `names[i]`. False when `text` is not one valid JSON value.
// For answers of the server, of which the library wants a few members and no tree.
bool read_json_fields(std::string_view text, std::span<const std::string_view> names,
                      std::span<JsonField> fields);

}  // namespace zolt::types
