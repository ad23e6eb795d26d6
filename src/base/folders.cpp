#include "base/folders.h"

#include <algorithm>

#include "base/text.h"
#include "platform/process.h"

namespace zolt {
namespace {

using namespace std::string_view_literals;

constexpr auto SEPARATORS = "/\\"sv;
// What Windows keeps for paths, drives and streams (":") and patterns, beside the controls.
constexpr auto RESERVED = "/\\:*?\"<>|"sv;
constexpr auto NOWHERE = std::string_view::npos;

// Windows opens a device for these names in every folder, in any case and whatever follows the
// first dot ("con", "Con.log" and "NUL .txt" alike), so they are refused on every system: a
// project behaves the same wherever it runs. The ports run from 0 to 9 and include the
// superscript digits one to three, which take two bytes in UTF-8.
bool is_device_name(std::string_view component) {
  std::string_view stem = component.substr(0, component.find('.'));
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

bool holds_reserved_byte(std::string_view name) {
  return std::ranges::any_of(name, [](char byte) {
    return static_cast<unsigned char>(byte) < 0x20 || RESERVED.find(byte) != NOWHERE;
  });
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

bool is_portable_name(std::string_view name) {
  // Windows drops the dots and blanks that end a name when it makes a folder or a file, but not
  // inside a longer path: "name." would be project "name"'s folder, and "name " one that the paths
  // below it never reach.
  return name.size() <= MAX_NAME_BYTES && !holds_reserved_byte(name) && !name.ends_with('.') &&
         !name.ends_with(' ') && !is_device_name(name);
}

bool is_safe_log_name(std::string_view name) {
  if (name.find_first_of(SEPARATORS) == 0) return false;
  while (true) {
    const size_t end = name.find_first_of(SEPARATORS);
    if (!is_portable_name(name.substr(0, end))) return false;
    if (end == NOWHERE) return true;
    name.remove_prefix(end + 1);
  }
}

bool is_safe_project_name(std::string_view name) {
  return is_portable_name(name) && name.size() + PROJECT_FILE_ENDING_BYTES <= MAX_NAME_BYTES;
}

}  // namespace zolt
