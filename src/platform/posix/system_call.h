// Shared by the POSIX side of the platform layer.
#pragma once

#include <cerrno>
#include <string_view>

#include "platform/error.h"

namespace zolt::platform {

// Repeats a system call that a signal interrupted. Managed runtimes use signals freely.
template <class Call>
auto uninterrupted(Call call) {
  auto result = call();
  while (result == -1 && errno == EINTR) result = call();
  return result;
}

OsResult<> write_all(int descriptor, std::string_view bytes);

}  // namespace zolt::platform
