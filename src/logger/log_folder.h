#pragma once

#include <initializer_list>
#include <string_view>

#include "base/folders.h"
#include "base/result.h"

namespace zolt::logger {

// AppData\Local\zolt\logs under the home folder, which is looked up anew on each call.
Path logs_folder();

// Creates `folder`, unless one of the outside `names` that make up its path, or the paths of its
// files, could lead elsewhere.
Result<> create_log_folder(const Path& folder, std::initializer_list<std::string_view> names);

}  // namespace zolt::logger
