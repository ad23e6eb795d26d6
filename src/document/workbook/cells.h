// How the values of cells become text, for every workbook format.
#pragma once

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document/table.h"

namespace zolt::document {

// Whole numbers as integers, others in their shortest form without an exponent.
std::string cell_text(double number);
// Whether `text` is a number that `cell_text` would write just so, which saves reading it. That
// holds for a plain decimal of at most 15 significant digits, since no two of those share a double.
bool is_cell_text(std::string_view text);
inline std::string_view cell_text(bool value) { return value ? "true" : "false"; }

// The number that all of `text` spells.
template <class Number>
std::optional<Number> parse_exactly(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  Number number{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// The value of the packed 32-bit number of the binary formats.
double decode_rk(uint32_t rk);

// Whether a number format such as "yyyy-mm-dd" shows a date, a time or a duration.
bool is_date_format(std::string_view code);

// What the cells of all sheets of an Excel workbook refer to: styles and shared strings.
class SharedParts {
 public:
  void define_format(uint32_t id, std::string_view code) { formats_[id] = is_date_format(code); }
  void add_style(uint32_t format_id) { style_formats_.push_back(format_id); }
  void add_string(std::string_view text) { strings_.push_back(pool_.keep(text)); }

  // The text of a number in `style`: a date is a value whose text is empty.
  std::string number_text(double number, uint32_t style) const {
    return is_date_style(style) ? std::string() : cell_text(number);
  }
  bool is_date_style(uint32_t style) const;
  // Lives as long as this object.
  std::optional<std::string_view> string(uint32_t index) const {
    if (index >= strings_.size()) return std::nullopt;
    return strings_[index];
  }

 private:
  std::map<uint32_t, bool> formats_;  // the custom ones: whether each is a date
  std::vector<uint32_t> style_formats_;
  TextPool pool_;
  std::vector<std::string_view> strings_;
};

}  // namespace zolt::document
