#pragma once

#include <memory>

#include "document/buffer.h"
#include "document/workbook/workbook.h"

namespace zolt::document {

// The sheets in the unpacked content of an OpenDocument spreadsheet, which is valid UTF-8.
std::unique_ptr<Workbook> parse_ods_content(Buffer content);

}  // namespace zolt::document
