#include "document/workbook/workbook.h"

namespace zolt::document {

OpenedWorkbook open_workbook(Source& source, std::string_view extension) {
  if (extension == "xls") return open_xls(source);
  if (extension == "xlsx") return open_xlsx(source);
  for (const auto open : {open_xls, open_xlsx, open_xlsb, open_ods}) {
    if (auto workbook = open(source)) return workbook;
  }
  return fail("Cannot detect file format");
}

}  // namespace zolt::document
