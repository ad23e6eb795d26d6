// The repository calls of the server's REST interface, which always lies at 127.0.0.1:8000. Each
// call blocks on a connection of its own, within `REPOSITORY_LIMIT`, and may run beside others.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/workers.h"

namespace zolt::rest {

inline constexpr Duration REPOSITORY_LIMIT = std::chrono::seconds(30);
inline constexpr std::string_view UNKNOWN_VERSION = "v0.0.0";

struct PushOutcome {
  // 1 accepted; -1 refused with a status outside 2xx; -2 no answer.
  int32_t code = 1;
  // Empty after a success.
  std::string error;
};

// Posts {"directory", "version"} and logs the outcome.
PushOutcome push_repo(std::string_view directory, std::string_view version,
                      Duration limit = REPOSITORY_LIMIT);

// What the server gives as the repository's version, or `UNKNOWN_VERSION` when it gives none. The
// names "." and ".." are not sent, since they would name another path. Logs nothing.
std::string get_repo_version(std::string_view repository, Duration limit = REPOSITORY_LIMIT);

// Every byte outside A-Z, a-z, 0-9 and "-._~" as "%XX".
std::string percent_encoded(std::string_view text);

}  // namespace zolt::rest
