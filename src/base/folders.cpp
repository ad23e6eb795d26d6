#include "base/folders.h"

#include "base/text.h"
#include "platform/process.h"

namespace zolt {
namespace {

using namespace std::string_view_literals;

constexpr auto SEPARATORS = "/\\"sv;
constexpr auto NOWHERE = std::string_view::npos;

// Windows opens a device for these names in every folder, in any case and whatever follows the
// first dot ("con", "Con.log" and "NUL .txt" alike), so they are refused on every system: a
// project behaves the same wherever it runs. The ports run from 0 to 9 and include the
// superscript digits one to three, which take two bytes in UTF-8.
bool is_device_name(std::string_view component) {
  std::string_view stem = component.substr(0, component.find_first_of(".:"));
  while (stem.ends_with(' ')) stem.remove_suffix(1);
  const auto is = [&](std::string_view device) { return equal_ignoring_ascii_case(stem, device); };
  if (is("CON") || is("PRN") || is("AUX") || is("NUL") || is("CONIN$") || is("CONOUT$")) {
    return true;
  }
  if (stem.size() < 4) return false;
  const std::string_view port = stem.substr(3);
  const bool numbered = (port.size() == 1 && port[0] >= '0' && port[0] <= '9') ||
                        port == "\xC2\xB9" || port == "\xC2\xB2" || port == "\xC2\xB3";
  const std::string_view kind = stem.substr(0, 3);
  return numbered &&
         (equal_ignoring_ascii_case(kind, "COM") || equal_ignoring_ascii_case(kind, "LPT"));
}

// Windows drops the dots and blanks that end a name when it makes a folder or a file, but not
// inside a longer path: "name." would be project "name"'s folder, and "name " one that the paths
// below it never reach. Such names are refused on every system, as device names are.
bool ends_in_dot_or_blank(std::string_view component) {
  return component.ends_with('.') || component.ends_with(' ');
}

}  // namespace

std::optional<std::string> env_text(std::string_view name) {
  auto value = platform::get_env(name);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<Path> env_path(std::string_view name) {
  if (const auto value = env_text(name)) return platform::to_path(*value);
  return std::nullopt;
}

Path zolt_folder(const Path& home) { return home / "AppData" / "Local" / "zolt"; }

bool is_safe_log_name(std::string_view name) {
  // A colon names a drive, or on Windows a stream of the file before it.
  if (name.find_first_of(SEPARATORS) == 0 || name.find(':') != NOWHERE) return false;
  while (true) {
    const size_t end = name.find_first_of(SEPARATORS);
    const std::string_view component = name.substr(0, end);
    if (ends_in_dot_or_blank(component) || is_device_name(component)) return false;
    if (end == NOWHERE) return true;
    name.remove_prefix(end + 1);
  }
}

bool is_safe_project_name(std::string_view name) {
  if (name.empty()) return true;
  return name.find_first_of("/\\:\0"sv) == NOWHERE && !ends_in_dot_or_blank(name) &&
         !is_device_name(name);
}

}  // namespace zolt
