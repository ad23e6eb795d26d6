// How the platform layer reports failure.
#pragma once

#include <string>
#include <system_error>

#include <tl/expected.hpp>

namespace zolt::platform {

// A value, or the operating system's error: `errno` or `GetLastError()`.
template <class T = void>
using OsResult = tl::expected<T, std::error_code>;

// The error of the calling thread's last failed system call.
std::error_code last_error();

// The operating system's description of `error`, in UTF-8.
std::string error_text(std::error_code error);
// The description and the number, as the library's messages name a system error:
// "No such file or directory (os error 2)".
std::string os_error_text(std::error_code error);

}  // namespace zolt::platform
