#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "document/source.h"
#include "document/table.h"

namespace zolt::document {

struct DocxTables {
  std::vector<DocumentTable> tables;  // in the order in which they end
  std::string xml_error;              // what stopped the reading early, if anything did
};

// The tables in the body of a word-processing document. A nested table replaces the outer one.
Result<DocxTables> read_docx_tables(Source& source);
// The same from the unpacked body, which is valid UTF-8.
DocxTables parse_docx_body(std::string_view body);

}  // namespace zolt::document
