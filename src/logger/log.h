// The library's log: `log.info("Host set to: {}", address);`
//
// An event that passes `THRESHOLD` goes to the console from WARN, to the application log from INFO,
// and to the host at every level. The console and the host are shown it with each control character
// escaped as a quoted text shows it (\n, \u{1b}), so that a text from outside can neither end the
// line and begin a forged one nor drive a terminal; the library's own texts hold none. The
// application log keeps it as it came, in JSON. The host is called on this thread and may call
// back in: never log under a registry's lock. Nothing else in the library calls the host's log
// function (callbacks.h lets only `Log` reach it), so no line reaches the host unescaped.
#pragma once

#include <atomic>
#include <string_view>

#include <fmt/format.h>

#include "base/result.h"

namespace zolt {
namespace logger {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

// The lowest level that passes, from the variable ZOLT_LOG ("info" when it is unset or unknown).
// Events go nowhere until `init_tracing` has succeeded.
inline constinit std::atomic<Level> THRESHOLD = Level::Off;

// Sets the outputs up, once per process, with the application log in the folder `name`.
Result<> init_tracing(std::string_view name);

// "INFO", "WARN" and so on.
std::string_view level_name(Level level);

// A line on standard error, whether or not the log works, with its control characters escaped as
// an event's are.
void write_stderr_line(std::string_view line);

class Log {
 public:
  bool enabled(Level level) const { return level >= THRESHOLD.load(std::memory_order_acquire); }

  template <class... Args>
  void at(Level level, fmt::format_string<Args...> format, Args&&... args) const {
    if (enabled(level)) emit(level, format, fmt::make_format_args(args...), Reach::Threshold);
  }
  template <class... Args>
  void info(fmt::format_string<Args...> format, Args&&... args) const {
    at(Level::Info, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void warn(fmt::format_string<Args...> format, Args&&... args) const {
    at(Level::Warn, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void error(fmt::format_string<Args...> format, Args&&... args) const {
    at(Level::Error, format, std::forward<Args>(args)...);
  }
  // An INFO event that reaches the host whatever `THRESHOLD` lets through, before the set-up too;
  // the console and the application log take it as any other.
  template <class... Args>
  void info_for_host(fmt::format_string<Args...> format, Args&&... args) const {
    emit(Level::Info, format, fmt::make_format_args(args...), Reach::HostAlways);
  }

  // A "[zoltiolibx64::DIAG] " line on standard error, whether or not the log works.
  template <class... Args>
  void diag(fmt::format_string<Args...> format, Args&&... args) const {
    emit_diag(format, fmt::make_format_args(args...));
  }

 private:
  enum class Reach { Threshold, HostAlways };
  // The one way to the host's log function, which every line takes.
  static void emit(Level level, fmt::string_view format, fmt::format_args args, Reach reach);
  static void emit_diag(fmt::string_view format, fmt::format_args args);
};

}  // namespace logger

inline constexpr logger::Log log;

}  // namespace zolt

// A DEBUG event. Its arguments are not evaluated when it is filtered out.
#define ZOLT_DEBUG(...)                                          \
  do {                                                           \
    if (::zolt::log.enabled(::zolt::logger::Level::Debug)) {     \
      ::zolt::log.at(::zolt::logger::Level::Debug, __VA_ARGS__); \
    }                                                            \
  } while (false)
