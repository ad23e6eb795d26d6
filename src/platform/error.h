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

// Refusals of the platform layer itself, which no system call reports.
enum class FileRefusal {
  not_regular = 1,  // a pipe, a device, a socket or another thing that is no file on a disk
  too_large,        // more bytes than the read was given room for
  busy,             // another save of the file held its turn for longer than the wait
};
std::error_code make_error_code(FileRefusal refusal);

// The operating system's description of `error`, in UTF-8.
std::string error_text(std::error_code error);
// The description and the number, as the library's messages name a system error:
// "No such file or directory (os error 2)". A `FileRefusal` has no number: "not a regular file".
std::string os_error_text(std::error_code error);

}  // namespace zolt::platform

template <>
struct std::is_error_code_enum<zolt::platform::FileRefusal> : std::true_type {};
