// Expected failures are values. Exceptions are left to faults such as exhausted memory.
#pragma once

#include <string>
#include <utility>

#include <fmt/core.h>
#include <tl/expected.hpp>

namespace zolt {

template <class T = void, class Error = std::string>
using Result = tl::expected<T, Error>;

// A failure whose error is a text: `return fail("no such flow: {}", name);`
template <class... Args>
tl::unexpected<std::string> fail(fmt::format_string<Args...> format, Args&&... args) {
  return tl::unexpected(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace zolt

// Returns the error of a failed `Result` from the enclosing function.
#define ZOLT_TRY(...)                                       \
  do {                                                      \
    if (auto&& zolt_result = (__VA_ARGS__); !zolt_result) { \
      return tl::unexpected(zolt_result.error());           \
    }                                                       \
  } while (false)

// The same, keeping the value of a success: `ZOLT_ASSIGN(auto page, read_page(number));`
#define ZOLT_ASSIGN(target, ...) \
  ZOLT_ASSIGN_VIA(ZOLT_JOIN(zolt_result_, __COUNTER__), target, __VA_ARGS__)

#define ZOLT_ASSIGN_VIA(result, target, ...)              \
  auto result = (__VA_ARGS__);                            \
  if (!(result)) return tl::unexpected((result).error()); \
  target = *std::move(result)  // NOLINT(bugprone-macro-parentheses): it may be a declaration
#define ZOLT_JOIN(left, right) ZOLT_JOIN_EXPANDED(left, right)
#define ZOLT_JOIN_EXPANDED(left, right) left##right
