// Document table capture: finds a table in a document by some of its column names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zolt::document {

struct CaptureError {
  enum Code : int32_t {
    UNSUPPORTED_FORMAT = -301,
    NO_TABLE = -302,
    FILE_NOT_FOUND = -303,
    PARSE_FAILED = -304,
  };

  Code code;
  std::string message;

  std::string to_string() const { return fmt::format("[{}] {}", int32_t{code}, message); }
};

// The rows of the table that has the comma-separated `columns`, as property lines without a NUL.
// Column `n` names the rows; the first does when there is no such column. Keeps no state, and may
// run on several threads at once.
Result<std::string, CaptureError> catch_document_table(std::string_view path,
                                                       std::string_view columns, uint64_t n);

}  // namespace zolt::document
