// Finds a table by its header and writes its rows as property lines. Pure functions.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "document/table.h"

namespace zolt::document {

// The requested columns: never an empty list, but names may be empty or repeated.
using Columns = std::vector<std::string_view>;

// The trimmed pieces between commas, as views into `text`.
Columns split_column_names(std::string_view text);

// A requested column, other than the name column, that a header has.
struct Property {
  std::string label;  // how its pair begins in a line: "key":"
  uint32_t column;
};

// One data row, or `count` equal ones. It borrows from the table that it was found in.
struct RowRecord {
  std::string_view name;  // as in its cell; it is cleaned when the line is written
  std::shared_ptr<const std::vector<Property>> properties;  // in the order of the request
  Row cells;
  uint32_t count;
};

// The named data rows of the tables whose header holds the most of `columns`. `columns[n]` is the
// name column.
std::vector<RowRecord> extract_table_rows(std::span<const DocumentTable> tables,
                                          const Columns& columns, size_t n);

// One line for each row that has a name. Fails when the text cannot be handed to the host: it
// holds a NUL or is longer than `limit`.
Result<std::string> format_property_lines(std::span<const RowRecord> records,
                                          size_t limit = MAX_TEXT_SIZE);

}  // namespace zolt::document
