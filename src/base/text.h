// UTF-8 text. Only the first four functions and `debug_quoted` take bytes that may be invalid.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zolt {

// How many leading bytes are valid UTF-8.
size_t valid_utf8_length(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) {
  return valid_utf8_length(bytes) == bytes.size();
}
// `bytes` with one U+FFFD in place of each maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);
void append_utf8_lossy(std::string& out, std::string_view bytes);

void append_code_point(std::string& out, char32_t code_point);
// Removes the first code point from a text that is not empty, and returns it.
char32_t take_code_point(std::string_view& text);
size_t count_code_points(std::string_view text);

// Whether the general category is Nd, Nl or No.
bool is_numeric(char32_t code_point);

// By the Unicode properties White_Space and Alphabetic, and the full case mappings.
bool is_white_space(char32_t code_point);
bool is_alphabetic(char32_t code_point);
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);
// Only A to Z count as a to z; every other byte must be the same.
bool equal_ignoring_ascii_case(std::string_view left, std::string_view right);

// Visits a text of `size` bytes a word at a time, as `visit(Word(), at)` for the word at `at`:
// 8-byte words with the last overlapping the one before it, two overlapping 4-byte words for 4 to 7
// bytes, and single bytes below that. Each byte is visited at least once.
template <class Visit>
[[gnu::always_inline]] inline void for_each_word(size_t size, Visit&& visit) {
  constexpr size_t WORD = sizeof(uint64_t);
  if (size >= WORD) {
    const size_t last = size - WORD;
    for (size_t at = 0; at < last; at += WORD) visit(uint64_t(), at);
    visit(uint64_t(), last);
  } else if (size >= sizeof(uint32_t)) {
    visit(uint32_t(), 0);
    visit(uint32_t(), size - sizeof(uint32_t));
  } else {
    for (size_t at = 0; at < size; ++at) visit(uint8_t(), at);
  }
}

// Copies `text` to `to`, which has room for it, and tells whether it held no NUL; `to` may be
// written either way. A short text is copied and searched in one pass of words, where a search and
// then a copy would cost two passes and two calls: most texts that reach the host are short.
[[gnu::always_inline]] inline bool copy_unless_nul(char* to, std::string_view text) {
  constexpr size_t SHORT_TEXT = 256;
  const size_t size = text.size();
  if (size > SHORT_TEXT) {
    text.copy(to, size);
    return text.find('\0') == std::string_view::npos;
  }
  // A word's zero bytes, and maybe bytes after one, get their top bit set.
  uint64_t zero_bytes = 0;
  for_each_word(size, [&]<class Word>(Word, size_t at) {
    constexpr Word ONES = static_cast<Word>(0x0101010101010101);
    Word word;
    std::memcpy(&word, text.data() + at, sizeof word);
    std::memcpy(to + at, &word, sizeof word);
    zero_bytes |= static_cast<Word>((word - ONES) & ~word & (ONES << 7));
  });
  return zero_bytes == 0;
}

inline bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}
// The pieces between separators, empty ones included; never an empty list.
std::vector<std::string_view> split(std::string_view text, char separator);
// What stands before and after the first `separator`.
std::optional<std::pair<std::string_view, std::string_view>> split_once(std::string_view text,
                                                                        char separator);

// Appends `text` as a JSON string, quotes included, escaping only what JSON demands.
void append_json_string(std::string& out, std::string_view text);
// The same for bytes that may be invalid, which become U+FFFD. JSON that the library writes is
// built as text with these: a JSON value of the JSON library allocates as it is destroyed, where
// running out of memory would end the process.
void append_json_string_lossy(std::string& out, std::string_view bytes);
// `text` in double quotes for a log line: quotes and backslashes after a backslash, tab, CR, LF and
// NUL as \t, \r, \n and \0, and as \u{hex} every other control, format character, line or
// paragraph separator and unassigned code point. Invalid bytes become U+FFFD.
std::string debug_quoted(std::string_view text);
// `texts` for a log line, each quoted in that way: ["a", "b"]
std::string debug_list(const std::vector<std::string>& texts);

// Whether `text` holds a control character: one of C0 (below 0x20: NUL, TAB, LF, CR and ESC
// among them), DEL, or one of C1 (U+0080 to U+009F). Any of them can end a line or drive a
// terminal. Most texts hold none, and are looked at a word at a time.
bool has_control_character(std::string_view text);
// Appends `text` with each control character escaped as `debug_quoted` shows it (\n, \r, \t and
// \0, else \u{hex}) and every other byte as it is.
void append_escaping_controls(std::string& out, std::string_view text);

}  // namespace zolt
