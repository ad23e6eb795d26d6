#pragma once

#include <string_view>

#include "base/result.h"
#include "document/table.h"

namespace zolt::document {

// Comma-separated UTF-8 records that all have the same number of fields. Blank lines are skipped,
// and a quote is special only at the start of a field. The table borrows from `text`.
Result<DocumentTable> read_csv_table(std::string_view text);

}  // namespace zolt::document
