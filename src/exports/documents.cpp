#include <algorithm>
#include <new>

#include "document/capture.h"
#include "exports/frame.h"

namespace zolt::exports {
namespace {

using document::CaptureError;

// A result can be large enough for this last copy to be the allocation that fails.
Result<const char*, CaptureError> hand_out(std::string_view text) {
  try {
    return write_return_buffer(text);
  } catch (const std::bad_alloc&) {
    return tl::unexpected(CaptureError{CaptureError::PARSE_FAILED, "out of memory"});
  }
}

}  // namespace

extern "C" {

const char* DocumentCatchTable(const char* path, const char* columns, int32_t n,
                               int32_t* out) noexcept {
  const auto text =
      document::catch_document_table(read_c_text(path), read_c_text(columns), std::max(n, 0))
          .and_then(hand_out);
  if (!text) log.error("DocumentCatchTable error: {}", text.error().to_string());
  if (out) *out = text ? 1 : text.error().code;
  return text.value_or(nullptr);
}

// bz_internal_error is document/zip.cpp's, beside the reading that can reach it.

}  // extern "C"
}  // namespace zolt::exports
