// Wall-clock time and its local texts.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace zolt {

// Milliseconds since the Unix epoch; 0 when the clock reads earlier than that.
int64_t now_ms();

// One reading of the clock, in the machine's time zone.
class LocalTime {
 public:
  explicit LocalTime(int64_t unix_ms = now_ms());

  // By the rules of `strftime`; at most 63 bytes.
  std::string format(const char* pattern) const;
  // "13:45:12.345"
  std::string time_of_day() const;

 private:
  std::tm calendar_;
  int millisecond_;
};

}  // namespace zolt
