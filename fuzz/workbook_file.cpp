// A whole workbook: xls with its compound file, and the zip archive of the other formats.
#include "document.h"

using namespace zolt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  document::Source source(fuzz::as_text(data, size));
  if (const auto workbook = document::open_workbook(source, "")) fuzz::search(**workbook);
  return 0;
}
