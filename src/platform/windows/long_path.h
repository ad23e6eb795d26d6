// Paths as the wide calls of this layer pass them to the system.
#pragma once

#include <string>

#include "platform/file.h"

namespace zolt::platform {

// The extended form (`\\?\C:\...`, `\\?\UNC\server\share\...`) of `path` made absolute against
// the current folder, with `/` turned into `\` and "." and ".." resolved, which the system then
// takes past MAX_PATH whether or not the host is marked as aware of long paths. A path already in
// that form or naming a device (`\\.\pipe\...`) stays as it is; the empty path stays empty.
std::wstring system_path(const Path& path);

// The length of the part of a path in the form above that no folder can be created in: the
// prefix with its drive, share or device.
size_t root_length(std::wstring_view path);

}  // namespace zolt::platform
