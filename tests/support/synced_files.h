// Which files and folders the program has synced. Only for programs that link
// zolt::synced_files, which passes every fsync through a record of what it synced.
#pragma once

#include "platform/file.h"

namespace zolt::test {

// Whether the file or folder at `path` has been synced with fsync since the program started.
bool was_synced(const platform::Path& path);

}  // namespace zolt::test
