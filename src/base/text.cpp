#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#include <fmt/core.h>
#include <unicase.h>
#include <unictype.h>

namespace zolt {
namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

bool is_ascii(char byte) { return static_cast<uint8_t>(byte) < 0x80; }
bool is_continuation(char byte) { return (static_cast<uint8_t>(byte) & 0xC0) == 0x80; }

size_t ascii_length(std::string_view bytes) {
  size_t length = 0;
  for (uint64_t word = 0; length + sizeof word <= bytes.size(); length += sizeof word) {
    std::memcpy(&word, bytes.data() + length, sizeof word);
    if ((word & 0x8080808080808080) != 0) break;
  }
  while (length < bytes.size() && is_ascii(bytes[length])) ++length;
  return length;
}

struct Sequence {
  size_t length;
  bool valid;
};

// The multi-byte sequence, or else the maximal invalid subpart, at the start of `bytes`.
Sequence first_sequence(std::string_view bytes) {
  const auto lead = static_cast<uint8_t>(bytes[0]);
  if (lead < 0xC2 || lead > 0xF4) return {1, false};
  const size_t needed = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // The range of the second byte rules out overlong forms, surrogates and values past U+10FFFF.
  uint8_t low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  uint8_t high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  for (size_t length = 1; length < needed; ++length, low = 0x80, high = 0xBF) {
    if (length == bytes.size()) return {length, false};
    const auto byte = static_cast<uint8_t>(bytes[length]);
    if (byte < low || byte > high) return {length, false};
  }
  return {needed, true};
}

using CaseMapping = decltype(&u8_toupper);

std::string map_case(std::string_view text, char first_letter, CaseMapping mapping) {
  if (ascii_length(text) == text.size()) {
    std::string mapped(text);
    for (char& letter : mapped) {
      if (letter >= first_letter && letter < first_letter + 26) letter ^= 0x20;
    }
    return mapped;
  }
  size_t length = 0;
  const std::unique_ptr<uint8_t, void (*)(void*)> mapped(
      mapping(reinterpret_cast<const uint8_t*>(text.data()), text.size(), nullptr, nullptr, nullptr,
              &length),
      std::free);
  if (!mapped) throw std::bad_alloc();
  return {reinterpret_cast<const char*>(mapped.get()), length};
}

// The two-character escape that JSON and log lines have in common, or nothing.
std::string_view short_escape(char byte) {
  switch (byte) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return {};
  }
}

bool needs_escape(char byte) {
  return static_cast<uint8_t>(byte) < 0x20 || byte == '"' || byte == '\\';
}

}  // namespace

size_t valid_utf8_length(std::string_view bytes) {
  size_t length = ascii_length(bytes);
  while (length < bytes.size()) {
    const Sequence sequence = first_sequence(bytes.substr(length));
    if (!sequence.valid) break;
    length += sequence.length;
    length += ascii_length(bytes.substr(length));
  }
  return length;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  append_utf8_lossy(text, bytes);
  return text;
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  while (true) {
    const size_t valid = valid_utf8_length(bytes);
    out.append(bytes.substr(0, valid));
    if (valid == bytes.size()) return;
    out.append(REPLACEMENT_CHARACTER);
    bytes.remove_prefix(valid + first_sequence(bytes.substr(valid)).length);
  }
}

void append_code_point(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
    return;
  }
  int continuations = code_point < 0x800 ? 1 : code_point < 0x10000 ? 2 : 3;
  out.push_back(static_cast<char>((0xFF80 >> continuations) | (code_point >> (6 * continuations))));
  while (continuations-- > 0) {
    out.push_back(static_cast<char>(0x80 | ((code_point >> (6 * continuations)) & 0x3F)));
  }
}

char32_t take_code_point(std::string_view& text) {
  const auto lead = static_cast<uint8_t>(text[0]);
  const size_t length = is_ascii(text[0]) ? 1 : first_sequence(text).length;
  char32_t code_point = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) code_point = code_point << 6 | (text[i] & 0x3F);
  text.remove_prefix(length);
  return code_point;
}

size_t count_code_points(std::string_view text) {
  return text.size() - std::count_if(text.begin(), text.end(), is_continuation);
}

bool is_numeric(char32_t code_point) { return uc_is_general_category(code_point, UC_NUMBER); }

bool is_white_space(char32_t code_point) {
  if (code_point < 0x80) return code_point == ' ' || (code_point >= '\t' && code_point <= '\r');
  return uc_is_property_white_space(code_point);
}

bool is_alphabetic(char32_t code_point) { return uc_is_property_alphabetic(code_point); }

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string_view trim_start(std::string_view text) {
  for (auto rest = text; !rest.empty() && is_white_space(take_code_point(rest));) text = rest;
  return text;
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && is_continuation(text[start])) --start;
    auto last = text.substr(start);
    if (!is_white_space(take_code_point(last))) break;
    text = text.substr(0, start);
  }
  return text;
}

std::string to_upper(std::string_view text) { return map_case(text, 'a', u8_toupper); }

std::string to_lower(std::string_view text) { return map_case(text, 'A', u8_tolower); }

bool equal_ignoring_ascii_case(std::string_view left, std::string_view right) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
  return std::ranges::equal(left, right, {}, lower, lower);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (const auto halves = split_once(text, separator)) {
    pieces.push_back(halves->first);
    text = halves->second;
  }
  pieces.push_back(text);
  return pieces;
}

std::optional<std::pair<std::string_view, std::string_view>> split_once(std::string_view text,
                                                                        char separator) {
  const size_t at = text.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair(text.substr(0, at), text.substr(at + 1));
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  while (true) {
    const size_t plain =
        std::find_if(text.begin(), text.end(), [](char c) { return needs_escape(c); }) -
        text.begin();
    out.append(text.substr(0, plain));
    if (plain == text.size()) break;
    const char byte = text[plain];
    const auto escape = byte == '\b' ? "\\b" : byte == '\f' ? "\\f" : short_escape(byte);
    if (escape.empty()) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<int>(byte));
    } else {
      out.append(escape);
    }
    text.remove_prefix(plain + 1);
  }
  out.push_back('"');
}

void append_json_string_lossy(std::string& out, std::string_view bytes) {
  if (is_valid_utf8(bytes)) {
    append_json_string(out, bytes);
  } else {
    append_json_string(out, utf8_lossy(bytes));
  }
}

namespace {

// By the general category, so that a log line is never broken or hidden by what it shows.
bool is_printable(char32_t code_point) {
  static const uc_general_category_t NOT_PRINTABLE = uc_general_category_or(
      uc_general_category_or(UC_CATEGORY_Cc, UC_CATEGORY_Cf),
      uc_general_category_or(uc_general_category_or(UC_CATEGORY_Zl, UC_CATEGORY_Zp),
                             UC_CATEGORY_Cn));
  return !uc_is_general_category(code_point, NOT_PRINTABLE);
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    if (const char byte = text[0]; is_ascii(byte)) {
      if (!needs_escape(byte) && byte != '\x7F') {
        out.push_back(byte);
      } else if (const auto escape = byte == '\0' ? "\\0" : short_escape(byte); !escape.empty()) {
        out.append(escape);
      } else {
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<int>(byte));
      }
      text.remove_prefix(1);
      continue;
    }
    const Sequence sequence = first_sequence(text);
    if (!sequence.valid) {
      out.append(REPLACEMENT_CHARACTER);
      text.remove_prefix(sequence.length);
      continue;
    }
    const std::string_view character = text.substr(0, sequence.length);
    if (const char32_t code_point = take_code_point(text); is_printable(code_point)) {
      out.append(character);
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<uint32_t>(code_point));
    }
  }
  return out + '"';
}

namespace {

template <class Word>
constexpr Word every_byte(uint8_t byte) {
  return static_cast<Word>(uint64_t{0x0101010101010101} * byte);
}

// The top bit of each byte below `limit` (at most 0x80) is set, and maybe of bytes after one.
template <class Word>
Word bytes_below(Word word, uint8_t limit) {
  return static_cast<Word>((word - every_byte<Word>(limit)) & ~word & every_byte<Word>(0x80));
}

// The length of the control character at the start of `text`, or 0 when there is none there. A C1
// control is the UTF-8 of U+0080 to U+009F: the byte C2 and one of 80 to 9F.
size_t control_length(std::string_view text) {
  const auto byte = static_cast<uint8_t>(text[0]);
  if (byte < 0x20 || byte == 0x7F) return 1;
  if (byte != 0xC2 || text.size() < 2) return 0;
  const auto next = static_cast<uint8_t>(text[1]);
  return next >= 0x80 && next < 0xA0 ? 2 : 0;
}

}  // namespace

bool has_control_character(std::string_view text) {
  // Bytes below 0x20, DEL, and C2, which begins every C1 control but also "°" and "µ".
  uint64_t suspects = 0;
  for_each_word(text.size(), [&]<class Word>(Word, size_t at) {
    Word word;
    std::memcpy(&word, text.data() + at, sizeof word);
    suspects |= bytes_below(word, 0x20) | bytes_below<Word>(word ^ every_byte<Word>(0x7F), 1) |
                bytes_below<Word>(word ^ every_byte<Word>(0xC2), 1);
  });
  if (suspects == 0) return false;
  for (; !text.empty(); text.remove_prefix(1)) {
    if (control_length(text) != 0) return true;
  }
  return false;
}

void append_escaping_controls(std::string& out, std::string_view text) {
  size_t plain = 0;
  while (plain < text.size()) {
    const std::string_view rest = text.substr(plain);
    const size_t length = control_length(rest);
    if (length == 0) {
      ++plain;
      continue;
    }
    out.append(text.substr(0, plain));
    const char byte = rest[0];
    if (const auto escape = byte == '\0' ? "\\0" : short_escape(byte);
        length == 1 && !escape.empty()) {
      out.append(escape);
    } else {
      const auto code_point = static_cast<uint8_t>(rest[length - 1]);  // C2 xx is U+00xx
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", code_point);
    }
    text.remove_prefix(plain + length);
    plain = 0;
  }
  out.append(text);
}

std::string debug_list(const std::vector<std::string>& texts) {
  std::string list = "[";
  for (const std::string& text : texts) {
    if (list.size() > 1) list += ", ";
    list += debug_quoted(text);
  }
  return list + "]";
}

}  // namespace zolt
