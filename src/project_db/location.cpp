#include "project_db/location.h"

#include <string>

#include "platform/process.h"

namespace zolt::project_db {

std::optional<Path> home_folder() {
  if (auto profile = env_path("USERPROFILE"); profile && !profile->empty()) return profile;
  return platform::profile_folder();
}

Path project_file(const Path& home, std::string_view project, std::string_view extension) {
  return zolt_folder(home) / "DB" / platform::to_path(project) /
         platform::to_path(std::string(project).append(extension));
}

}  // namespace zolt::project_db
