#include <algorithm>

#include "document/capture.h"
#include "exports/frame.h"

namespace zolt::exports {
extern "C" {

const char* DocumentCatchTable(const char* path, const char* columns, int32_t n, int32_t* out) try {
  const auto text =
      document::catch_document_table(read_c_text(path), read_c_text(columns), std::max(n, 0));
  if (!text) log.error("DocumentCatchTable error: {}", text.error().to_string());
  if (out) *out = text ? 1 : text.error().code;
  return text ? write_return_buffer(*text) : nullptr;
} catch (...) {
  platform::pass_thread_end();
  // A result can be large enough for its last copy to be the allocation that fails.
  if (out) *out = -304;
  return export_failure<const char*>("DocumentCatchTable", nullptr);
}

// bz_internal_error is document/zip.cpp's, beside the reading that can reach it.

}  // extern "C"
}  // namespace zolt::exports
