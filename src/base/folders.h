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

// Whether a logger, project or flow name stays below the log folder that it is joined to and names
// a file there: it holds no ":", which on Windows names a drive or a file's data stream, no level
// ends in a dot or a blank (which Windows drops, so "..", "a." and "a " among them), and none is a
// name that Windows keeps for a device (CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, COM0 to COM9 and LPT0 to LPT9 with COM¹, COM², COM³, LPT¹, LPT² and LPT³, in any
// case, with or without an extension). It may have several levels, and may be empty.
bool is_safe_log_name(std::string_view name);

// Whether a name is one path component that cannot lead elsewhere: it holds no "/", "\", ":" or
// NUL, does not end in a dot or a blank (so neither is it made of them alone) and is no device
// name of Windows (as above). The empty name passes.
bool is_safe_project_name(std::string_view name);

}  // namespace zolt
