// The "status" values that a host hears. Needs the exports: link zoltiolibx64 or zolt::exports.
#pragma once

#include <string>
#include <string_view>

#include "base/guarded.h"
#include "support/waiting.h"
#include "zoltiolib.h"

namespace zolt::test {

// Every value since `capture_statuses`.
inline constinit Lazy<Recorder<std::string>> STATUSES;

inline void capture_statuses() {
  SetRequestCallback([](const char* key, const char* value) {
    if (std::string_view(key) == "status") STATUSES->add(value);
  });
}

}  // namespace zolt::test
