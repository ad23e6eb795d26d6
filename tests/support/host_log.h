// The library's log as a host sees it. Needs the exports: link zoltiolibx64 or zolt::exports.
#pragma once

#include <string>
#include <string_view>

#include "base/guarded.h"
#include "base/text.h"
#include "support/waiting.h"
#include "zoltiolib.h"

namespace zolt::test {

// Every line since `capture_log`, as "INFO text", "WARNING text" or "ERROR text".
inline constinit Lazy<Recorder<std::string>> LOG_LINES;

inline void capture_log() {
  NewLogger("test", 0, 0, 0);
  SetSysMessageCallback([](const char* level, const char* message) {
    LOG_LINES->add(std::string(level) + " " + message);
  });
}

// Whether a line that contains `part` has been logged, or is in time.
[[nodiscard]] inline bool wait_for_log(std::string_view part) {
  return LOG_LINES->wait_for_match([&](const std::string& line) { return contains(line, part); });
}

}  // namespace zolt::test
