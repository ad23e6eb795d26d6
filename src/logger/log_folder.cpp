#include "logger/log_folder.h"

#include <algorithm>

namespace zolt::logger {

Path logs_folder() {
  auto home = env_path("USERPROFILE");
  if (!home) home = env_path("HOME");
  return zolt_folder(home.value_or("C:\\Users\\User")) / "logs";
}

Result<> create_log_folder(const Path& folder, std::initializer_list<std::string_view> names) {
  if (!std::ranges::all_of(names, is_safe_log_name)) return fail("invalid name");
  return platform::create_folders(folder).map_error(platform::error_text);
}

}  // namespace zolt::logger
