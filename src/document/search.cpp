#include "document/search.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/text.h"
#include "base/text_map.h"

namespace zolt::document {
namespace {

constexpr uint32_t HEADER_CANDIDATES = 5;
constexpr size_t MAX_PADDING = 4096;  // white space around a header
constexpr size_t NAME_WIDTH = 30;

// From the text of a requested column to its place in the header row. Its size is the score.
using HeaderMap = std::unordered_map<std::string_view, uint32_t>;

struct TableMatch {
  const DocumentTable* table;
  uint32_t header_row = 0;
  HeaderMap header;
};

std::string header_key(std::string_view text) {
  std::string key = to_lower(text);
  std::ranges::replace(key, ' ', '_');
  return key;
}

// From each key in `row` to the first column that has it.
TextMap<uint32_t> index_row(const DocumentTable& table, Row row, size_t longest_request) {
  TextMap<uint32_t> index;
  uint64_t next = table.first_column();
  for (const Cell& cell : row) {
    if (table.is_grid() && cell.column > next) index.try_emplace("", next);
    // A far longer text than any request cannot match, and every cell may share one huge text.
    if (cell.size <= longest_request * 8 + MAX_PADDING) {
      index.try_emplace(header_key(trim(cell.text())), cell.column);
    }
    next = uint64_t{cell.column} + cell.width;
  }
  if (table.is_grid() && next <= table.last_column()) index.try_emplace("", next);
  return index;
}

TableMatch find_header(const DocumentTable& table, const Columns& columns) {
  const uint32_t top = table.first_row();
  std::array<Row, HEADER_CANDIDATES> candidates;
  table.for_each_row([&](Row row, uint32_t number, uint32_t count) {
    for (uint32_t i = number - top; i < HEADER_CANDIDATES && count > 0; ++i, --count) {
      candidates[i] = row;
    }
    return number - top < HEADER_CANDIDATES;
  });

  const size_t longest = std::ranges::max(columns, {}, &std::string_view::size).size();
  TableMatch best{&table};
  for (uint32_t i = 0; i < HEADER_CANDIDATES && i <= table.last_row() - top; ++i) {
    const auto index = index_row(table, candidates[i], longest);
    HeaderMap header;
    for (const auto column : columns) {
      if (const auto* place = find_value(index, header_key(column))) header.emplace(column, *place);
    }
    if (header.size() > best.header.size()) best = {&table, top + i, std::move(header)};
  }
  return best;
}

std::string row_name(std::string_view text) {
  std::string name;
  name.reserve(text.size());
  while (!text.empty()) {
    if (const char byte = text[0]; static_cast<uint8_t>(byte) < 0x80) {
      const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                        (byte >= '0' && byte <= '9') || byte == '_';
      if (kept || byte == ' ') name.push_back(byte == ' ' ? '_' : byte);
      text.remove_prefix(1);
      continue;
    }
    const char32_t letter = take_code_point(text);
    if (is_alphabetic(letter) || is_numeric(letter)) append_code_point(name, letter);
  }
  return name;
}

// The letter that follows the backslash, for each byte that is escaped.
constexpr auto ESCAPES = [] {
  std::array<char, 256> escapes{};
  escapes['\\'] = '\\';
  escapes['"'] = '"';
  escapes['\n'] = 'n';
  escapes['\r'] = 'r';
  escapes['\t'] = 't';
  return escapes;
}();

void append_escaped(std::string& out, std::string_view text) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (const char escape = ESCAPES[static_cast<uint8_t>(text[i])]) {
      out.append(text, start, i - start).append({'\\', escape});
      start = i + 1;
    }
  }
  out.append(text, start);
}

std::vector<Property> list_properties(const HeaderMap& header, const Columns& columns, size_t n) {
  std::vector<Property> properties;
  for (const auto column : columns) {
    const auto* place = find_value(header, column);
    if (!place || column == columns[n]) continue;
    std::string label = "\"";
    append_escaped(label, column);
    properties.push_back({label + "\":\"", *place});
  }
  return properties;
}

void append_records(std::vector<RowRecord>& records, const TableMatch& match,
                    const Columns& columns, size_t n) {
  const auto* name_column = find_value(match.header, columns[n]);
  if (!name_column) return;
  const auto properties =
      std::make_shared<const std::vector<Property>>(list_properties(match.header, columns, n));
  match.table->for_each_row([&](Row row, uint32_t number, uint32_t count) {
    const uint32_t last = number + (count - 1);
    const auto name = text_at(row, *name_column);
    if (last > match.header_row && !name.empty()) {
      records.push_back({name, properties, row, std::min(count, last - match.header_row)});
    }
    return true;
  });
}

void append_line(std::string& out, const RowRecord& record) {
  const std::string name = row_name(record.name);
  if (name.empty()) return;
  out.append(name);
  out.append(NAME_WIDTH - std::min(NAME_WIDTH, count_code_points(name)) + 2, ' ');
  if (!record.properties->empty()) {
    out.append("property:{");
    for (const Property& property : *record.properties) {
      out.append(property.label);
      append_escaped(out, text_at(record.cells, property.column));
      out.push_back('"');
      out.push_back(',');
    }
    out.back() = '}';
  }
  out.push_back('\n');
}

// Enough for the lines unless names are long or much is escaped, in which case the text just grows.
uint64_t estimate_size(std::span<const RowRecord> records) {
  constexpr size_t SPARE_PER_LINE = 16;
  uint64_t size = 0;
  for (const RowRecord& record : records) {
    size += NAME_WIDTH + SPARE_PER_LINE;
    for (const Property& property : *record.properties) {
      size += property.label.size() + text_at(record.cells, property.column).size() + 2;
    }
  }
  return size;
}

}  // namespace

Columns split_column_names(std::string_view text) {
  Columns columns = split(text, ',');
  std::ranges::transform(columns, columns.begin(), trim);
  return columns;
}

std::vector<RowRecord> extract_table_rows(std::span<const DocumentTable> tables,
                                          const Columns& columns, size_t n) {
  std::vector<TableMatch> best;
  size_t best_score = 1;
  for (const DocumentTable& table : tables) {
    if (table.empty()) continue;
    TableMatch match = find_header(table, columns);
    if (match.header.size() < best_score) continue;
    if (match.header.size() > best_score) best.clear();
    best_score = match.header.size();
    best.push_back(std::move(match));
  }
  std::vector<RowRecord> records;
  for (const TableMatch& match : best) append_records(records, match, columns, n);
  return records;
}

Result<std::string> format_property_lines(std::span<const RowRecord> records, size_t limit) {
  std::string text;
  text.reserve(std::min<uint64_t>(estimate_size(records), limit));
  // Names count even where they are dropped: every row may share one huge text.
  uint64_t name_bytes = 0;
  for (const RowRecord& record : records) {
    const size_t start = text.size();
    append_line(text, record);
    const uint64_t length = text.size() - start;
    name_bytes += record.name.size();
    if (std::max(name_bytes, start + length * record.count) > limit) {
      return fail("result is too large");
    }
    for (uint32_t i = 1; i < record.count && length > 0; ++i) text.append(text, start, length);
  }
  if (text.find('\0') != std::string::npos) return fail("result holds a NUL byte");
  return text;
}

}  // namespace zolt::document
