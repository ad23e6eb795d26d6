// Wall-clock time and its local texts.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace zolt {

// A fixed span of time that several attempts share, from its making on: each attempt gets what
// is left of it.
class Budget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Budget(std::chrono::milliseconds span) : start_(Clock::now()), end_(start_ + span) {}

  // What is left, never below zero.
  std::chrono::milliseconds left() const {
    const auto now = Clock::now();
    return now < end_ ? std::chrono::ceil<std::chrono::milliseconds>(end_ - now)
                      : std::chrono::milliseconds(0);
  }
  bool spent() const { return Clock::now() >= end_; }
  // `pause`, or less when less than two of it are left, so that the try after it has at least as
  // much of what is left as the pause took.
  std::chrono::milliseconds pause_within(std::chrono::milliseconds pause) const {
    return std::min(pause, left() / 2);
  }
  // Whole seconds since the making.
  int64_t elapsed_seconds() const {
    return std::chrono::floor<std::chrono::seconds>(Clock::now() - start_).count();
  }
  // The seconds that a line tells after `counted` tries about a second apart: their number, or
  // more when more whole seconds have passed, so that it never tells fewer than have.
  int64_t seconds_told(int64_t counted) const { return std::max(counted, elapsed_seconds()); }

 private:
  Clock::time_point start_;
  Clock::time_point end_;
};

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
