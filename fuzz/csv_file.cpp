// A CSV file.
#include "document.h"
#include "document/csv.h"

using namespace zolt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Bytes go in unconverted; a table that the reader refuses is not searched.
  fuzz::search(document::read_csv_table(fuzz::as_text(data, size)));
  return 0;
}
