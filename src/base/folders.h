// Where the library's files live, and which names from outside may become part of a path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/file.h"

namespace zolt {

using platform::Path;

// The value of an environment variable; nothing when it is unset or not valid Unicode.
std::optional<std::string> env_text(std::string_view name);
std::optional<Path> env_path(std::string_view name);

// AppData\Local\zolt under `home`. Logs, databases and env files each find `home` in their own way.
Path zolt_folder(const Path& home);

// Whether a logger, project or flow name stays below the log folder that it is joined to. It may
// have several levels, and may be empty.
bool is_safe_log_name(std::string_view name);

// Whether a name is one path component that cannot lead elsewhere: it holds no "/", "\", ":" or NUL
// and is not made of dots and blanks alone. The empty name passes.
bool is_safe_project_name(std::string_view name);

}  // namespace zolt
