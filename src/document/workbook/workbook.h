// The four workbook formats behind one interface.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "document/source.h"
#include "document/table.h"

namespace zolt::document {

// Reads the sheets in workbook order, each only when it is asked for. For one thread. The source
// must outlive the workbook, and the workbook its tables.
class Workbook {
 public:
  virtual ~Workbook() = default;

  virtual bool has_next_sheet() = 0;
  // The used range of the next sheet. A failure concerns this sheet alone.
  virtual Result<DocumentTable> read_next_sheet() = 0;
};

using OpenedWorkbook = Result<std::unique_ptr<Workbook>>;

OpenedWorkbook open_xls(Source& source);
OpenedWorkbook open_xlsx(Source& source);
OpenedWorkbook open_xlsb(Source& source);
OpenedWorkbook open_ods(Source& source);

// The extensions "xls" and "xlsx" name the format. For any other, each format is tried in turn.
OpenedWorkbook open_workbook(Source& source, std::string_view extension);

}  // namespace zolt::document
