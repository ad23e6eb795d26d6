// The settings that a project keeps in its env folder, AppData\Local\zolt\env\{project}.
//
// Each call reads the files anew and loads them into the environment of the process, where the
// first value of a key stays for good. A project or file name that could lead out of the folder
// counts as a missing file. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/folders.h"
#include "base/result.h"

namespace zolt::env {

inline constexpr uint16_t DEFAULT_NOTIFICATION_PORT = 50001;

// Where the project's project.env would be. Touches no file and does not check the name.
Path project_env_path(std::string_view project);

// ZOLTIOLIB_PORT of project.env; the default after any failure.
uint16_t read_notification_port(std::optional<std::string_view> project);

// BROADCAST_HOST, unchanged, of the file that HSMS_ENV of project.env names.
Result<std::string> load_hsms_address(std::optional<std::string_view> project);

}  // namespace zolt::env
