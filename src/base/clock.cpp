#include "base/clock.h"

#include <algorithm>
#include <chrono>

#include <fmt/core.h>

#include "platform/process.h"

namespace zolt {

int64_t now_ms() {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<milliseconds>(system_clock::now().time_since_epoch());
  return std::max<int64_t>(since_epoch.count(), 0);
}

LocalTime::LocalTime(int64_t unix_ms)
    : calendar_(platform::local_calendar(unix_ms / 1000)),
      millisecond_(static_cast<int>(unix_ms % 1000)) {}

std::string LocalTime::format(const char* pattern) const {
  char text[64];
  return {text, std::strftime(text, sizeof text, pattern, &calendar_)};
}

std::string LocalTime::time_of_day() const {
  return fmt::format("{:02}:{:02}:{:02}.{:03}", calendar_.tm_hour, calendar_.tm_min,
                     calendar_.tm_sec, millisecond_);
}

}  // namespace zolt
