#include "base/folders.h"

#include "base/text.h"
#include "platform/process.h"

namespace zolt {
namespace {

using namespace std::string_view_literals;

constexpr auto SEPARATORS = "/\\"sv;
constexpr auto NOWHERE = std::string_view::npos;

bool starts_with_drive(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' && (name[0] | 0x20) >= 'a' && (name[0] | 0x20) <= 'z';
}

// Windows opens a device for these names in every folder, in any case and whatever follows the
// first dot ("con", "Con.log" and "NUL .txt" alike), so they are refused on every system: a
// project behaves the same wherever it runs.
bool is_device_name(std::string_view component) {
  std::string_view stem = component.substr(0, component.find_first_of(".:"));
  while (stem.ends_with(' ')) stem.remove_suffix(1);
  const std::string_view name = stem.substr(0, 3);
  const auto is = [&](std::string_view device) { return equal_ignoring_ascii_case(name, device); };
  if (stem.size() == 3) return is("CON") || is("PRN") || is("AUX") || is("NUL");
  return stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9' && (is("COM") || is("LPT"));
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
  if (name.find_first_of(SEPARATORS) == 0 || starts_with_drive(name)) return false;
  while (true) {
    const size_t end = name.find_first_of(SEPARATORS);
    const std::string_view component = name.substr(0, end);
    if (component == ".." || is_device_name(component)) return false;
    if (end == NOWHERE) return true;
    name.remove_prefix(end + 1);
  }
}

bool is_safe_project_name(std::string_view name) {
  if (name.empty()) return true;
  return name.find_first_of("/\\:\0"sv) == NOWHERE && name.find_first_not_of(". ") != NOWHERE &&
         !is_device_name(name);
}

}  // namespace zolt
