// The unpacked content of an ods file.
#include "document.h"
#include "document/workbook/ods.h"

using namespace zolt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  document::Buffer content;
  content.append(utf8_lossy(fuzz::as_text(data, size)));
  fuzz::search(*document::parse_ods_content(std::move(content)));
  return 0;
}
