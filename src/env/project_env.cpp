/*
 * Finds the env files of a project, loads them into the process environment and reads single
 * settings back from there. The order is the same for each file: check the names and the file,
 * load it, then ask for the key. The HSMS address takes two such rounds, since a key of
 * project.env names the second file. Because results come from the environment, a value that was
 * set before the load wins over the file.
 */
#include "env/project_env.h"

#include <charconv>

#include "base/text.h"
#include "env/env_file.h"
#include "logger/log.h"

namespace zolt::env {
namespace {

using platform::to_path;
using platform::to_text;

constexpr std::string_view PROJECT_FILE = "project.env";

Path home_folder() {
  if (auto home = env_path("USERPROFILE")) return *home;
  return env_path("HOME").value_or(R"(C:\Users\User)");
}

// Joins the names unchecked, so env_file_exists has to pass before the path is opened.
Path env_file_path(std::string_view project, std::string_view file) {
  return zolt_folder(home_folder()) / "env" / to_path(project) / to_path(file);
}

// The names are tested first: even a look at a path such as \\host\share reaches the network.
bool env_file_exists(std::string_view project, std::string_view file) {
  return is_safe_project_name(project) && is_portable_name(file) &&
         platform::path_exists(env_file_path(project, file));
}

std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  uint16_t port = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, port);
  // The whole text must be a number that fits 16 bits: "+80" gives 80, while "", "80a", "-1" and
  // "65536" give nothing.
  if (error != std::errc() || stop != end) return std::nullopt;
  return port;
}

// Empty when project.env does not load or names no file.
std::string hsms_file_name(std::string_view project) {
  if (!env_file_exists(project, PROJECT_FILE) || !load_env_file(project_env_path(project))) {
    return {};
  }
  // A value of blanks alone ends up empty and counts as no file name.
  return std::string(trim(env_text("HSMS_ENV").value_or("")));
}

}  // namespace

Path project_env_path(std::string_view project) { return env_file_path(project, PROJECT_FILE); }

uint16_t read_notification_port(std::optional<std::string_view> project) {
  if (!project) return DEFAULT_NOTIFICATION_PORT;
  const Path path = project_env_path(*project);
  if (!env_file_exists(*project, PROJECT_FILE)) {
    log.warn("Project env file not found at {}, using default zoltiolib port {}", to_text(path),
             DEFAULT_NOTIFICATION_PORT);
    return DEFAULT_NOTIFICATION_PORT;
  }
  if (!load_env_file(path)) return DEFAULT_NOTIFICATION_PORT;
  // An unset key becomes "", which parse_port refuses, so it takes the same way to the default as
  // a malformed port.
  return parse_port(env_text("ZOLTIOLIB_PORT").value_or("")).value_or(DEFAULT_NOTIFICATION_PORT);
}

Result<std::string> load_hsms_address(std::optional<std::string_view> project) {
  if (!project) return fail("HSMS address not found");
  const std::string name = hsms_file_name(*project);
  if (name.empty()) {
    log.info("HSMS_ENV not set in project.env, skipping HSMS activation");
    return fail("HSMS_ENV not set in project.env");
  }
  log.info("OK HSMS_ENV: {}", name);

  const Path path = env_file_path(*project, name);
  const std::string shown = to_text(path);
  // The file name comes from a setting and needs the same check as the project. Until then the
  // path serves only for messages.
  if (!env_file_exists(*project, name)) {
    log.warn("HSMS env file not found at {} (specified by HSMS_ENV={})", shown, name);
    return fail("HSMS env file not found at {}", shown);
  }
  if (!load_env_file(path)) return fail("Failed to load HSMS env file at {}", shown);
  // project.env was loaded first, so a BROADCAST_HOST in it takes precedence over the one in this
  // file.
  auto address = env_text("BROADCAST_HOST");
  if (!address) return fail("BROADCAST_HOST not found in {}", shown);
  log.info("OK HSMS address loaded from {}: {}", shown, *address);
  return *std::move(address);
}

}  // namespace zolt::env
