#include "project_db/page_line.h"

#include <charconv>
#include <cstdint>
#include <utility>

#include "base/text.h"

namespace zolt::project_db {
namespace {

using types::DataType;

constexpr std::string_view PROPERTY_MARKER = "property:";
constexpr std::string_view PACKAGE_PREFIX = "pkg:";
constexpr std::string_view CHAR_TYPE = "CHAR";
constexpr std::string_view ENUM_PREFIX = "ENUM.";
constexpr uint64_t DEFAULT_CHAR_SIZE = 255;

constexpr std::pair<std::string_view, DataType::Kind> PLAIN_TYPES[] = {
    {"A", DataType::A},   {"B", DataType::B},   {"BOOL", DataType::Bool}, {"F4", DataType::F4},
    {"F8", DataType::F8}, {"I1", DataType::I1}, {"I2", DataType::I2},     {"I4", DataType::I4},
    {"I8", DataType::I8}, {"U1", DataType::U1}, {"U2", DataType::U2},     {"U4", DataType::U4},
    {"U8", DataType::U8}, {"L", DataType::L},   {"NUM", DataType::Num},
};

// Only a space or a tab sets the marker off; other white space does not.
size_t find_property_marker(std::string_view line) {
  size_t at = line.find(PROPERTY_MARKER);
  while (at != std::string_view::npos && at > 0 && line[at - 1] != ' ' && line[at - 1] != '\t') {
    at = line.find(PROPERTY_MARKER, at + PROPERTY_MARKER.size());
  }
  return at;
}

// Removes the first word from `text`; empty when none is left.
std::string_view take_word(std::string_view& text) {
  const std::string_view start = trim_start(text);
  text = start;
  std::string_view ahead = start;
  while (!ahead.empty() && !is_white_space(take_code_point(ahead))) text = ahead;
  return start.substr(0, start.size() - text.size());
}

Token word_token(size_t position, std::string_view word) {
  if (position == 1) return {TokenKind::Second, std::string(word)};
  if (position > 1 && word.starts_with(PACKAGE_PREFIX)) {
    return {TokenKind::PackageRef, std::string(word.substr(PACKAGE_PREFIX.size()))};
  }
  return {TokenKind::Word, std::string(word)};
}

// `suffix` is what follows "CHAR".
Result<uint64_t> parse_char_size(std::string_view suffix) {
  if (suffix.empty()) return DEFAULT_CHAR_SIZE;
  if (!suffix.starts_with('(') || !suffix.ends_with(')')) return fail("Invalid CHAR format");
  std::string_view digits = suffix.substr(1, suffix.size() - 2);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  uint64_t size = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  if (error != std::errc() || end != digits.data() + digits.size()) {
    return fail("Invalid char size");
  }
  return size;
}

}  // namespace

std::vector<Token> tokenize(std::string_view line) {
  line = trim(line);
  const size_t marker = find_property_marker(line);
  std::string_view head = line.substr(0, marker);

  std::vector<Token> tokens;
  for (auto word = take_word(head); !word.empty(); word = take_word(head)) {
    tokens.push_back(word_token(tokens.size(), word));
  }
  if (marker != std::string_view::npos) {
    tokens.push_back(
        {TokenKind::Property, std::string(line.substr(marker + PROPERTY_MARKER.size()))});
  }
  return tokens;
}

Result<DataType> parse_data_type(std::string_view text) {
  const std::string upper = to_upper(text);
  for (const auto& [name, kind] : PLAIN_TYPES) {
    if (upper == name) return DataType{.kind = kind};
  }
  if (upper.starts_with(CHAR_TYPE)) {
    ZOLT_ASSIGN(const uint64_t size, parse_char_size(upper.substr(CHAR_TYPE.size())));
    return DataType{.kind = DataType::Char, .size = size};
  }
  if (upper.starts_with(ENUM_PREFIX)) {
    return DataType{.kind = DataType::Enum, .enum_name = upper.substr(ENUM_PREFIX.size())};
  }
  return fail("Unknown data type: {}", text);
}

}  // namespace zolt::project_db
