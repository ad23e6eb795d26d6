// An unpacked part of an xlsx or xlsb file, which a checksum would shield from mutation.
#include "document.h"
#include "document/workbook/package.h"

using namespace zolt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto part = fuzz::as_text(data, size);
  for (const auto* format : {&document::XLSX_FORMAT, &document::XLSB_FORMAT}) {
    document::SharedParts shared;
    for (int i = 0; i < 64; ++i) shared.add_string(i % 2 == 0 ? "Tag" : "Value");
    std::ignore = format->parse_workbook(part);
    std::ignore = format->parse_styles(part, shared);
    std::ignore = format->parse_strings(part, shared);
    fuzz::search(format->parse_sheet(part, shared));
  }
  return 0;
}
