#include "document/capture.h"

#include <algorithm>
#include <new>
#include <optional>

#include "base/text.h"
#include "document/csv.h"
#include "document/docx.h"
#include "document/search.h"
#include "document/workbook/workbook.h"
#include "logger/log.h"

namespace zolt::document {
namespace {

struct Request {
  platform::Path path;
  std::string extension;  // as written
  Columns columns;
  size_t n;
};

// The result text, nothing when no table gave a row, or what is wrong with the document.
using Found = Result<std::optional<std::string>>;

Found search_tables(std::span<const DocumentTable> tables, const Request& request) {
  const auto records = extract_table_rows(tables, request.columns, request.n);
  if (records.empty()) return std::nullopt;
  return format_property_lines(records);
}

Found search_docx(Source& source, const Request& request) {
  ZOLT_ASSIGN(const auto docx, read_docx_tables(source));
  if (!docx.xml_error.empty()) log.error("XML parse error: {}", docx.xml_error);
  return search_tables(docx.tables, request);
}

Found search_csv(Source& source, const Request& request) {
  ZOLT_ASSIGN(const auto text, source.read_all());
  ZOLT_ASSIGN(const auto table, read_csv_table(text));
  return search_tables({&table, 1}, request);
}

Found search_workbook(Source& source, const Request& request) {
  ZOLT_ASSIGN(const auto workbook, open_workbook(source, request.extension));
  while (workbook->has_next_sheet()) {
    const auto sheet = workbook->read_next_sheet();
    if (!sheet) continue;
    auto found = search_tables({&*sheet, 1}, request);
    if (!found || found->has_value()) return found;
  }
  return fail("No matching table found in xlsx");
}

struct Format {
  std::string_view extension;
  std::string_view name;  // in failure messages
  Found (*search)(Source&, const Request&);
};

constexpr Format FORMATS[] = {
    {"docx", "docx", search_docx},
    {"xlsx", "xlsx", search_workbook},
    {"xls", "xlsx", search_workbook},
    {"csv", "csv", search_csv},
};

Found search_file(const Format& format, const Request& request) {
  try {
    ZOLT_ASSIGN(auto source, Source::open(request.path));
    return format.search(source, request);
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
}

template <class... Args>
auto failure(CaptureError::Code code, fmt::format_string<Args...> format, Args&&... args) {
  return tl::unexpected(CaptureError{code, fmt::format(format, std::forward<Args>(args)...)});
}

}  // namespace

Result<std::string, CaptureError> catch_document_table(std::string_view path,
                                                       std::string_view columns, uint64_t n) {
  Request request{.path = platform::to_path(path), .columns = split_column_names(columns)};
  request.n = n < request.columns.size() ? n : 0;
  if (!platform::path_exists(request.path)) {
    return failure(CaptureError::FILE_NOT_FOUND, "File not found: {}", path);
  }

  request.extension = platform::to_text(request.path.extension()).erase(0, 1);
  const std::string extension = to_lower(request.extension);
  const Format* format = std::ranges::find(FORMATS, extension, &Format::extension);
  if (format == std::end(FORMATS)) {
    return failure(CaptureError::UNSUPPORTED_FORMAT, "Unsupported file format: .{}", extension);
  }

  Found found = search_file(*format, request);
  if (!found) {
    return failure(CaptureError::PARSE_FAILED, "Failed to parse {}: {}", format->name,
                   found.error());
  }
  if (!found->has_value()) {
    return failure(CaptureError::NO_TABLE, "No table found matching columns [{}] in '{}'", columns,
                   platform::to_text(request.path.filename()));
  }
  return std::move(**found);
}

}  // namespace zolt::document
