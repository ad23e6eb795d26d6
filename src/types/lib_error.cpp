/*
 * Composes the text of an error from a prefix chosen by its kind and the message.
 */
#include "types/lib_error.h"

namespace zolt {

LibError LibError::call_function_failed(std::string_view first, std::string_view second) {
  return {CallFunctionFailed, fmt::format("{} {}", first, second)};
}

std::string LibError::text() const {
  // In the order of `Kind`.
  static constexpr const char* PREFIXES[] = {
      "Call function failed: ", "Not exists: ",     "Invalid syntax: ", "IO error: ",
      "JSON error: ",           "UTF8 error: ",     "NUL error: ",      "Parse error: ",
      "Memory error: ",         "Database error: ", "Unknown error: ",  "Set rule triggered: ",
  };
  // The kind is the index: `{Parse, "x"}` gives "Parse error: x". A new kind needs its prefix at
  // the same place.
  return PREFIXES[kind] + message;
}

}  // namespace zolt
