#include "document/csv.h"

#include <algorithm>
#include <string>

#include "base/text.h"

namespace zolt::document {
namespace {

bool is_line_end(char byte) { return byte == '\n' || byte == '\r'; }
bool ends_field(char byte) { return byte == ',' || is_line_end(byte); }

// Takes everything up to the next comma or line end.
std::string_view take_plain(std::string_view& text) {
  size_t length = 0;
  while (length < text.size() && !ends_field(text[length])) ++length;
  const auto field = text.substr(0, length);
  text.remove_prefix(length);
  return field;
}

// What follows the closing quote belongs to the field too; without one, the rest of the file does.
void take_quoted(std::string_view& text, std::string& field) {
  field.clear();
  while (true) {
    text.remove_prefix(1);
    const size_t length = std::min(text.find('"'), text.size());
    field.append(text, 0, length);
    text.remove_prefix(std::min(length + 1, text.size()));
    if (!text.starts_with('"')) break;
    field.push_back('"');
  }
  field.append(take_plain(text));
}

// Returns the number of fields.
uint32_t take_record(std::string_view& text, uint32_t row, DocumentTable& table) {
  std::string quoted;
  for (uint32_t column = 0;; ++column) {
    if (text.starts_with('"')) {
      take_quoted(text, quoted);
      table.add(row, column, quoted);
    } else {
      table.add_borrowed(row, column, take_plain(text));
    }
    if (!text.starts_with(',')) return column + 1;
    text.remove_prefix(1);
  }
}

}  // namespace

Result<DocumentTable> read_csv_table(std::string_view text) {
  if (const size_t valid = valid_utf8_length(text); valid < text.size()) {
    return fail("invalid UTF-8 at byte {}", valid);
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  DocumentTable table(DocumentTable::Shape::Rows);
  table.reserve(1 + std::ranges::count_if(text, ends_field));
  uint32_t expected = 0;
  for (uint32_t row = 0;; ++row) {
    while (!text.empty() && is_line_end(text[0])) text.remove_prefix(1);
    if (text.empty()) break;
    const uint32_t fields = take_record(text, row, table);
    if (row == 0) expected = fields;
    if (fields != expected) {
      return fail("record {} has {} fields, but the first has {}", row + 1, fields, expected);
    }
  }
  table.finish();
  return table;
}

}  // namespace zolt::document
