// A speed goal is a ratio to a floor that is measured in the same run, so that it means the same
// on every machine. A benchmark is a `main` that prints one row per goal; ./dev bench counts them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

namespace zolt::bench {

using benchmark::DoNotOptimize;

// Nanoseconds per call, over `calls` calls.
template <class Work>
double time_ns(size_t calls, Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < calls; ++i) work();
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / static_cast<double>(calls);
}

struct Timing {
  double floor = std::numeric_limits<double>::infinity();
  double ours = std::numeric_limits<double>::infinity();
};

// Times both in turns, so that a change of load falls on both, and keeps the best round of each.
template <class Floor, class Ours>
Timing compare(size_t calls, Floor&& floor, Ours&& ours, int rounds = 9) {
  Timing best;
  while (rounds-- > 0) {
    best.floor = std::min(best.floor, time_ns(calls, floor));
    best.ours = std::min(best.ours, time_ns(calls, ours));
  }
  return best;
}

inline void print_row(std::string_view path, std::string_view floor, std::string_view ours,
                      std::string_view ratio, std::string_view goal, bool met) {
  fmt::print("{:<60} {:>12} {:>12} {:>8} {:>9} {}\n", path, floor, ours, ratio, goal,
             met ? "met" : "MISSED");
  std::fflush(stdout);
}

inline std::string duration_text(double ns) {
  if (ns < 1e3) return fmt::format("{:.1f} ns", ns);
  if (ns < 1e6) return fmt::format("{:.1f} us", ns / 1e3);
  return fmt::format("{:.1f} ms", ns / 1e6);
}

// A goal of at most `goal` times the floor's time.
inline void report(std::string_view path, Timing timing, double goal) {
  const double ratio = timing.ours / timing.floor;
  print_row(path, duration_text(timing.floor), duration_text(timing.ours),
            fmt::format("{:.2f}x", ratio), fmt::format("<= {}x", goal), ratio <= goal);
}

// A goal of at most `limit` of something counted: allocations, threads, MiB.
inline void report_count(std::string_view path, double count, double limit) {
  print_row(path, "-", fmt::format("{:.6g}", count), "-", fmt::format("<= {:.6g}", limit),
            count <= limit);
}

}  // namespace zolt::bench
