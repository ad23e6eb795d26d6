// The unpacked body of a docx file.
#include "document.h"
#include "document/docx.h"

using namespace zolt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::search(document::parse_docx_body(utf8_lossy(fuzz::as_text(data, size))).tables);
  return 0;
}
