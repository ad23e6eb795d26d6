// The error of the library's internal operations. An export logs its text and maps it to a code.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/result.h"

namespace zolt {

struct LibError {
  enum Kind {
    CallFunctionFailed,
    NotExists,
    InvalidSyntax,
    Io,
    Json,
    Utf8,
    Nul,
    Parse,
    Memory,
    Database,
    Unknown,
    SetRuleTriggered,
  };

  static LibError call_function_failed(std::string_view first, std::string_view second);

  // The kind's prefix followed by the message; also what "{}" formats.
  std::string text() const;

  Kind kind;
  std::string message;
};

template <class T = void>
using LibResult = Result<T, LibError>;

// `return fail(LibError::Parse, "not a number: {}", text);`
template <class... Args>
tl::unexpected<LibError> fail(LibError::Kind kind, fmt::format_string<Args...> format,
                              Args&&... args) {
  return tl::unexpected(LibError{kind, fmt::format(format, std::forward<Args>(args)...)});
}

}  // namespace zolt

template <>
struct fmt::formatter<zolt::LibError> : fmt::formatter<std::string_view> {
  auto format(const zolt::LibError& error, format_context& context) const {
    return formatter<std::string_view>::format(error.text(), context);
  }
};
