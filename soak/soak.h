// What the soak's host and driver share.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/core.h>

namespace soak {

inline int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline std::string home() {
  const char* folder = std::getenv("HOME");
  return folder != nullptr ? folder : "/tmp";
}

// Where `say` writes: standard output as the process began. The library's console log goes to
// standard output too, so a host moves that aside with `keep_reports_apart`.
inline int REPORT_FD = STDOUT_FILENO;

inline void keep_reports_apart() {
  REPORT_FD = ::dup(STDOUT_FILENO);
  const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(nowhere, STDOUT_FILENO);
  ::close(nowhere);
}

// One line on the report stream in one write, which a pipe keeps whole, from any thread and even
// from a process that is killed a moment later.
template <class... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  std::string line = fmt::format(format, std::forward<Args>(args)...);
  line += '\n';
  for (std::string_view rest = line; !rest.empty();) {
    const ssize_t written = ::write(REPORT_FD, rest.data(), rest.size());
    if (written <= 0) return;
    rest.remove_prefix(static_cast<size_t>(written));
  }
}

int run_host(uint64_t seed);
int run_durable(uint64_t seed);
int run_verify();
int run_driver(double seconds, uint64_t seed, const std::string& programs, const std::string& only);

}  // namespace soak
