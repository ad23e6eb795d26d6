#pragma once

#include <memory>
#include <string>

#include "document/workbook/workbook.h"

namespace zolt::document {

// The sheets in the unpacked content of an OpenDocument spreadsheet, which is valid UTF-8.
std::unique_ptr<Workbook> parse_ods_content(std::string content);

}  // namespace zolt::document
