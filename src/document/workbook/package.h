// What xlsx and xlsb have in common: a zip archive whose parts are found through relationships.
#pragma once

#include <string>
#include <vector>

#include "document/workbook/cells.h"
#include "document/workbook/workbook.h"

namespace zolt::document {

// The parsers of one format's parts. Each takes the unpacked part.
struct PackageFormat {
  std::string_view usual_workbook_part;
  // The relationship ids of the sheets, in order. Fails for a part of any other format.
  Result<std::vector<std::string>> (*parse_workbook)(std::string_view part);
  Result<> (*parse_styles)(std::string_view part, SharedParts& shared);
  Result<> (*parse_strings)(std::string_view part, SharedParts& shared);
  Result<DocumentTable> (*parse_sheet)(std::string_view part, const SharedParts& shared);
};

extern const PackageFormat XLSX_FORMAT;
extern const PackageFormat XLSB_FORMAT;

}  // namespace zolt::document
