/*
 * Scans JSON text in one forward pass, checking the grammar as it goes and building no tree. The
 * public readers use `peek` to pass white space and then a `scan_` function, which moves
 * `position_` over one token and yields a view of it. The view points into the text, or into
 * `unescaped_` when a string had escapes, so the next string scan can spoil it. A failure is
 * worded by one of the `refuse` functions, which store `error_` and return false for the callers
 * to pass on. `read_json_fields` builds on this to pick a few members out of an object.
 */
#include "types/json_reader.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/text.h"

namespace zolt::types {
namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }
// `END_OF_TEXT` is -1 and so not plain, which ends the loop in `scan_string`. Bytes from 0x80 up
// are plain.
bool is_plain(int c) { return c >= 0x20 && c != '"' && c != '\\'; }
// Judges the spelling and not the value: `1e3` and `2.0` are not integers.
bool is_integer(std::string_view number) { return number.find_first_of(".eE") == number.npos; }

}  // namespace

int JsonReader::peek() {
  for (;; ++position_) {
    const int c = current();
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
  }
}

bool JsonReader::take(char token) {
  if (peek() != token) return false;
  ++position_;
  return true;
}

bool JsonReader::take_word(std::string_view word) {
  // `peek` must run first, as it moves `position_` to the word. Just the prefix is compared:
  // `nullx` gives up `null`, and the `x` is refused as the next token.
  if (peek() != word.front() || !text_.substr(position_).starts_with(word)) return false;
  position_ += word.size();
  return true;
}

bool JsonReader::take_null() { return take_word("null"); }

bool JsonReader::read_text(std::string& out) {
  if (!take('"')) return refuse_type("a string");
  std::string_view text;
  if (!scan_string(text)) return false;
  out = text;
  return true;
}

bool JsonReader::read_bool(bool& out) {
  out = take_word("true");
  return out || take_word("false") || refuse_type("a boolean");
}

bool JsonReader::read_integer(int64_t& out, int64_t min, int64_t max, std::string_view expected) {
  if (const int c = peek(); c != '-' && !is_digit(c)) return refuse_type(expected);
  const size_t start = position_;
  std::string_view number;
  if (!scan_number(number)) return false;
  if (!is_integer(number)) {
    // Goes back so that `refuse_type` can scan the number again and quote it, as in "floating
    // point `1.5`".
    position_ = start;
    return refuse_type(expected);
  }
  const auto parsed = std::from_chars(number.data(), number.data() + number.size(), out);
  // A number too large for 64 bits fails by `ec`, a smaller one by the range: 70000 is refused
  // where the limits are 0 and 65535.
  if (parsed.ec == std::errc() && out >= min && out <= max) return true;
  return refuse(fmt::format("invalid value: integer `{}`, expected {}", number, expected));
}

bool JsonReader::at_number() {
  const int c = peek();
  return c == '-' || is_digit(c);
}

bool JsonReader::read_number(std::string_view& out) {
  if (!at_number()) return refuse_type("a number");
  return scan_number(out);
}

bool JsonReader::read_key(std::string_view& out) {
  if (!take('"')) return refuse_next("key must be a string");
  return scan_string(out) && (take(':') || refuse_next("expected `:`"));
}

// For `[1,2]` three calls give Item, Item and End: the first passes nothing, the second the comma,
// the third the bracket. The closer is looked for again after a comma so that `[1,]` is refused.
JsonReader::Next JsonReader::next_item(char closer, bool first) {
  if (take(closer)) return Next::End;
  if (first) return Next::Item;
  if (!take(',')) {
    refuse_next(fmt::format("expected `,` or `{}`", closer));
    return Next::Failed;
  }
  if (peek() != closer) return Next::Item;
  refuse_next("trailing comma");
  return Next::Failed;
}

bool JsonReader::skip_value() {
  // A stack of the closers still due, one byte a level. For `{"a":[1]}` it grows to `}]` and
  // shrinks as each closer is passed.
  std::string closers;
  for (;;) {
    bool first = true;
    if (take('[')) {
      closers += ']';
    } else if (take('{')) {
      closers += '}';
    } else if (scan_scalar()) {
      first = false;
    } else {
      return false;
    }
    // Once a closer is popped `first` turns false, because the value just ended is an item of the
    // container around it, where a comma or closer must follow.
    for (;; first = false) {
      if (closers.empty()) return true;
      const Next next = next_item(closers.back(), first);
      if (next == Next::Failed) return false;
      if (next == Next::Item) break;
      closers.pop_back();
    }
    // In an object the name and colon come before the value that the next round reads.
    if (std::string_view key; closers.back() == '}' && !read_key(key)) return false;
  }
}

bool JsonReader::finish() { return peek() == END_OF_TEXT || refuse_next("trailing characters"); }

// The opening quote has been read. A text without escapes is not copied.
bool JsonReader::scan_string(std::string_view& out) {
  // The buffer is shared, so an earlier view of a text with escapes ends here.
  unescaped_.clear();
  for (bool escaped = false;; escaped = true) {
    const size_t start = position_;
    while (is_plain(current())) ++position_;
    // Each round takes one run of plain characters. For `ab\nc` the first adds `ab` and a line
    // feed to the buffer, the second adds `c` and returns the whole.
    out = text_.substr(start, position_ - start);
    const int stop = current();
    // The end of the text also stops the run; `refuse_next` reports it as such.
    if (stop != '"' && stop != '\\') return refuse_next("control character in a string");
    ++position_;
    if (stop == '"') {
      if (escaped) out = unescaped_.append(out);
      return true;
    }
    unescaped_ += out;
    if (!scan_escape()) return false;
  }
}

bool JsonReader::scan_escape() {
  constexpr std::string_view NAMES = "\"\\/bfnrt";
  constexpr std::string_view MEANINGS = "\"\\/\b\f\n\r\t";
  if (current() == 'u') {
    ++position_;
    return scan_unicode_escape();
  }
  // The two lists match by index: `n` is at 5 in `NAMES`, the line feed at 5 in `MEANINGS`. At the
  // end of the text the cast gives a byte that names no escape, so the lookup fails.
  const size_t found = NAMES.find(static_cast<char>(current()));
  if (found == NAMES.npos) return refuse_next("invalid escape");
  ++position_;
  unescaped_ += MEANINGS[found];
  return true;
}

bool JsonReader::scan_unicode_escape() {
  char32_t code = 0;
  if (!scan_hex(code)) return false;
  if (code >= 0xD800 && code <= 0xDFFF) {
    char32_t low = 0;
    if (code < 0xDC00 && text_.substr(position_).starts_with("\\u")) {
      position_ += 2;
      if (!scan_hex(low)) return false;
    }
    if (low < 0xDC00 || low > 0xDFFF) return refuse("lone surrogate in a hex escape");
    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
  }
  append_code_point(unescaped_, code);
  return true;
}

bool JsonReader::scan_hex(char32_t& out) {
  const std::string_view digits = text_.substr(position_, 4);
  uint16_t unit = 0;
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), unit, 16);
  // A character that is no hex digit, or the end of the text, stops the parse before four. Four
  // digits fit `unit` in every case.
  if (parsed.ptr - digits.data() != 4) return refuse_next("invalid escape");
  position_ += 4;
  out = unit;
  return true;
}

bool JsonReader::scan_digits() {
  if (!is_digit(current())) return refuse_next("invalid number");
  while (is_digit(current())) ++position_;
  return true;
}

bool JsonReader::scan_number(std::string_view& out) {
  const size_t start = position_;
  const auto skip = [&](char c) {
    const bool found = current() == c;
    if (found) ++position_;
    return found;
  };
  skip('-');
  // A leading zero stands alone: `0.5` passes and `05` does not.
  if (skip('0')) {
    if (is_digit(current())) return refuse_next("invalid number");
  } else if (!scan_digits()) {
    return false;
  }
  if (skip('.') && !scan_digits()) return false;
  if (skip('e') || skip('E')) {
    if (!skip('+')) skip('-');
    if (!scan_digits()) return false;
  }
  out = text_.substr(start, position_ - start);
  return true;
}

bool JsonReader::scan_scalar() {
  std::string_view ignored;
  // `take` has skipped the white space even when it fails, so the next line can look at `current`.
  if (take('"')) return scan_string(ignored);
  if (current() == '-' || is_digit(current())) return scan_number(ignored);
  return take_null() || take_word("true") || take_word("false") || refuse_next("expected value");
}

bool JsonReader::refuse(std::string_view message) {
  // The column is the number of bytes read on the line, so it names the last byte consumed. `[1
  // 2]` fails at column 4, after `refuse_next` has passed the `2`.
  const std::string_view read = text_.substr(0, position_);
  const size_t line_start = read.rfind('\n') + 1;  // npos wraps to 0
  error_ = fmt::format("{} at line {} column {}", message, std::ranges::count(read, '\n') + 1,
                       position_ - line_start);
  return false;
}

// Blames the next character, which may be the end of the text.
bool JsonReader::refuse_next(std::string_view message) {
  if (current() == END_OF_TEXT) return refuse("unexpected end of input");
  ++position_;
  return refuse(message);
}

// Reads over a scalar in order to quote it, so the position reported is its end. An array or
// object is named by its kind and not entered. A scalar that is itself malformed keeps the error
// of its own scan.
bool JsonReader::refuse_type(std::string_view expected) {
  const int first = peek();
  std::string found = first == '[' ? "sequence" : "map";
  if (first != '[' && first != '{') {
    const size_t start = position_;
    if (!scan_scalar()) return false;
    const std::string_view value = text_.substr(start, position_ - start);
    if (first == '"') {
      found = fmt::format("string {}", value);
    } else if (first == 'n') {
      found = "null";
    } else if (first == 't' || first == 'f') {
      found = fmt::format("boolean `{}`", value);
    } else {
      found = fmt::format("{} `{}`", is_integer(value) ? "integer" : "floating point", value);
    }
  }
  return refuse(fmt::format("invalid type: {}, expected {}", found, expected));
}

namespace {

// Empty when the field is no number, is spelled with a point or exponent, or does not fit
// `Integer`. A quoted "12" is a text and gives nothing.
template <class Integer>
std::optional<Integer> integer_of(const JsonField& field) {
  if (field.kind != JsonField::Kind::Number || !is_integer(field.value)) return std::nullopt;
  Integer number = 0;
  const char* end = field.value.data() + field.value.size();
  const auto parsed = std::from_chars(field.value.data(), end, number);
  if (parsed.ec != std::errc() || parsed.ptr != end) return std::nullopt;
  return number;
}

}  // namespace

std::optional<int64_t> JsonField::as_int64() const { return integer_of<int64_t>(*this); }

// A minus sign makes a number signed, even "-0".
std::optional<uint64_t> JsonField::as_uint64() const {
  return value.starts_with('-') ? std::nullopt : integer_of<uint64_t>(*this);
}

// Both `kind` and `value` are replaced, so nothing is left of an earlier member of the same name.
// For `Other` the value stays empty.
bool read_field(JsonReader& reader, JsonField& field) {
  if (reader.at('"')) {
    field.kind = JsonField::Kind::Text;
    return reader.read_text(field.value);
  }
  field.value.clear();
  if (reader.at_number()) {
    field.kind = JsonField::Kind::Number;
    std::string_view number;
    if (!reader.read_number(number)) return false;
    field.value = number;
    return true;
  }
  field.kind = JsonField::Kind::Other;
  return reader.skip_value();
}

bool read_json_fields(std::string_view text, std::span<const std::string_view> names,
                      std::span<JsonField> fields) {
  // `JsonReader` relies on valid UTF-8 and does not check it, so this comes first.
  if (!is_valid_utf8(text)) return false;
  JsonReader reader(text);
  // A value that is no object is still checked, but leaves `fields` untouched. After a failure
  // some fields may already be filled.
  const bool read =
      !reader.at('{') ? reader.skip_value() : read_object(reader, [&](std::string_view key) {
        const auto named = std::ranges::find(names, key);
        if (named == names.end()) return reader.skip_value();
        // `fields` must be at least as long as `names`, since a name's position is the index of
        // its field.
        return read_field(reader, fields[named - names.begin()]);
      });
  return read && reader.finish();
}

}  // namespace zolt::types
