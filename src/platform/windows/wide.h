// Shared by the Windows side of the platform layer: texts between UTF-8 and the wide calls.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zolt::platform {

// UTF-16 of valid UTF-8; nothing for invalid UTF-8 or an embedded NUL, which no wide call could
// take as meant.
std::optional<std::wstring> to_wide(std::string_view utf8);

// UTF-8 of UTF-16. A lone surrogate becomes its own three bytes, which is invalid UTF-8, so that a
// name the system holds is never confused with another.
std::string from_wide(std::wstring_view utf16);

// The error of a wide text that `to_wide` refused.
inline std::error_code invalid_text() { return std::make_error_code(std::errc::invalid_argument); }

// Writes all of `bytes` to a synchronous handle.
OsResult<> write_all(HANDLE handle, std::string_view bytes);

}  // namespace zolt::platform
