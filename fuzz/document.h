// What the fuzz targets of the document readers share.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "base/text.h"
#include "document/search.h"
#include "document/workbook/workbook.h"

namespace zolt::fuzz {

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Whatever a reader accepts must be searchable, and give valid UTF-8.
inline void search(std::span<const document::DocumentTable> tables) {
  for (const auto* columns : {"Tag,Value,", ",a"}) {
    const auto records =
        document::extract_table_rows(tables, document::split_column_names(columns), 0);
    const auto text = document::format_property_lines(records, 1 << 20);
    if (text && !is_valid_utf8(*text)) std::abort();
  }
}

inline void search(const Result<document::DocumentTable>& table) {
  if (table) search({&*table, 1});
}

inline void search(document::Workbook& workbook) {
  while (workbook.has_next_sheet()) search(workbook.read_next_sheet());
}

}  // namespace zolt::fuzz
