#include "document/workbook/cells.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/float_text.h"
#include "base/text.h"

namespace zolt::document {
namespace {

// "h", "mm" or "ss" in brackets counts time beyond a day, an hour or a minute.
bool is_elapsed_time(std::string_view bracketed) {
  return bracketed.find_first_of("hms") == 0 &&
         bracketed.find_first_not_of(bracketed[0]) == std::string_view::npos;
}

}  // namespace

std::string cell_text(double number) {
  constexpr double INTEGER_LIMIT = 0x1p63;
  if (std::abs(number) <= INTEGER_LIMIT) {
    const int64_t whole = number == INTEGER_LIMIT ? INT64_MAX : static_cast<int64_t>(number);
    if (static_cast<double>(whole) == number) return std::to_string(whole);
  }
  std::string text;
  append_float(text, number);
  return text;
}

bool is_cell_text(std::string_view text) {
  constexpr size_t MOST_DIGITS = 15;
  const auto all_digits = [](std::string_view part) {
    return std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
  };
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  const size_t point = std::min(text.find('.'), text.size());
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = text.substr(std::min(point + 1, text.size()));
  if (whole.empty() || (whole.size() > 1 && whole[0] == '0') || !all_digits(whole)) return false;
  if (point < text.size() &&
      (fraction.empty() || fraction.back() == '0' || !all_digits(fraction))) {
    return false;
  }
  if (whole == "0" && fraction.empty()) return !negative;  // "-0" is written "0"
  // From the first digit that is not zero to the last.
  const size_t significant = whole == "0" ? fraction.size() - fraction.find_first_not_of('0')
                                          : whole.size() + fraction.size();
  return significant <= MOST_DIGITS;
}

double decode_rk(uint32_t rk) {
  const bool in_hundredths = (rk & 1) != 0;
  const bool is_integer = (rk & 2) != 0;
  const double number =
      is_integer ? static_cast<int32_t>(rk) >> 2 : std::bit_cast<double>(uint64_t{rk & ~3U} << 32);
  return in_hundredths ? number / 100 : number;
}

bool is_date_format(std::string_view code) {
  const std::string lower = to_lower(code);
  for (size_t at = 0; at < lower.size(); ++at) {
    const char letter = lower[at];
    if (letter == '\\' || letter == '_' || letter == '*') {
      ++at;  // the next character is a literal, the width of a gap or a filler
    } else if (letter == '"' || letter == '[') {
      const size_t end = std::min(lower.find(letter == '"' ? '"' : ']', at + 1), lower.size());
      if (letter == '[' && is_elapsed_time(lower.substr(at + 1, end - at - 1))) return true;
      at = end;
    } else if (std::string_view("dmyhs").find(letter) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

bool SharedParts::is_date_style(uint32_t style) const {
  if (style >= style_formats_.size()) return false;
  const uint32_t id = style_formats_[style];
  if (const auto custom = formats_.find(id); custom != formats_.end()) return custom->second;
  return (id >= 14 && id <= 22) || (id >= 45 && id <= 47);
}

}  // namespace zolt::document
