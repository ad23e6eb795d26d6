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

// The longest name of one file or folder that every system holds, in bytes of UTF-8.
inline constexpr size_t MAX_NAME_BYTES = 255;

// Whether every system holds `name` as the name of one file or folder, where it names that file
// and nothing else: it has at most `MAX_NAME_BYTES` bytes; holds no control character below 0x20
// (NUL and TAB among them) and none of / \ : * ? " < > |, which Windows keeps for paths,
// drives, streams and patterns; does not end in a dot or a blank, which Windows drops (so neither
// is it "." or ".."); and is no name that Windows keeps for a device (CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, COM0 to COM9 and LPT0 to LPT9 with COM¹, COM², COM³, LPT¹, LPT² and LPT³, in any case,
// with or without an extension). The empty name passes: it adds no level to a path.
bool is_portable_name(std::string_view name);

// The longest ending of a file that is named after its project: "_auth.db".
inline constexpr size_t PROJECT_FILE_ENDING_BYTES = 8;
// Whether a project name is a portable name, and so are those of the files named after it.
bool is_safe_project_name(std::string_view name);

// Whether a logger or flow name stays below the log folder that it is joined to: it does not start
// with "/" or "\", and each of its levels between them is a portable name.
bool is_safe_log_name(std::string_view name);

}  // namespace zolt
