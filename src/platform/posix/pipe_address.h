#pragma once

#include <sys/un.h>

#include <string_view>

#include "platform/error.h"

namespace zolt::platform {

// The Unix socket that stands for the pipe `\\.\pipe\NAME`: NAME in $XDG_RUNTIME_DIR, else in /tmp.
OsResult<sockaddr_un> pipe_address(std::string_view pipe_name);

}  // namespace zolt::platform
