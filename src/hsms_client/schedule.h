#pragma once

#include <algorithm>
#include <cstdint>

#include "base/workers.h"

namespace zolt::hsms_client {

inline constexpr uint32_t MAX_CONSECUTIVE_FAILURES = 10;

// The waits of a stream loop.
struct Schedule {
  Duration first_retry_delay = std::chrono::seconds(1);
  Duration max_retry_delay = std::chrono::seconds(30);
  Duration pause = std::chrono::seconds(1);  // before every new connection
  Duration connect_timeout = std::chrono::seconds(5);
  Duration request_timeout = std::chrono::seconds(5);  // until the response headers

  constexpr Duration retry_delay_after(Duration delay) const {
    return std::min(2 * delay, max_retry_delay);
  }
};

}  // namespace zolt::hsms_client
