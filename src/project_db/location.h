// Where a project's files lie: AppData\Local\zolt\DB\PROJECT under the user's profile.
#pragma once

#include <optional>
#include <string_view>

#include "base/folders.h"

namespace zolt::project_db {

// USERPROFILE unless it is unset or empty, else the account's profile folder. HOME plays no part.
std::optional<Path> home_folder();

// The file that is named after `project`, with `extension`, in the project's folder. It lies
// there only for a name that passes `is_safe_project_name`.
Path project_file(const Path& home, std::string_view project, std::string_view extension);

}  // namespace zolt::project_db
