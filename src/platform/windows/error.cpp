/*
 * Turns the calling thread's last Windows error into an error_code and an error_code into UTF-8
 * text; codes of another category supply their own message.
 */
#include "platform/error.h"

#include "platform/windows/wide.h"

namespace zolt::platform {

std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

std::string error_text(std::error_code error) {
  if (error.category() != std::system_category()) return error.message();
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error.value()), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // No buffer was allocated here, so nothing needs freeing; the number still identifies the error.
  if (length == 0) return "Windows error " + std::to_string(error.value());
  std::wstring_view message(text, length);
  // The system ends its texts with a line break, which a log line must not carry.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.remove_suffix(1);
  }
  // `message` only views the system's buffer, so it is converted before LocalFree.
  std::string utf8 = from_wide(message);
  LocalFree(text);
  return utf8;
}

}  // namespace zolt::platform
