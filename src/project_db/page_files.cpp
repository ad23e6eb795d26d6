#include "project_db/page_files.h"

#include <algorithm>
#include <vector>

#include "base/result.h"
#include "base/text.h"
#include "logger/log.h"
#include "platform/save.h"
#include "project_db/location.h"

namespace zolt::project_db {
namespace {

// A page list names pages one per line; this is room for some hundred thousand of them.
constexpr size_t PAGE_LIST_LIMIT = 16 << 20;

Result<std::string> read_page_list(std::string_view project, const Path& path) {
  if (!is_safe_project_name(project)) return fail("invalid project name");
  auto text = platform::read_file(path, PAGE_LIST_LIMIT);
  if (!text) return fail("{}", platform::os_error_text(text.error()));
  if (!is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return *std::move(text);
}

// Lines end in LF or CR LF; a CR anywhere else belongs to its line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (auto cut = split_once(text, '\n')) {
    if (cut->first.ends_with('\r')) cut->first.remove_suffix(1);
    lines.push_back(cut->first);
    text = cut->second;
  }
  if (!text.empty()) lines.push_back(text);
  return lines;
}

}  // namespace

std::string normalize_page_name(std::string_view page) {
  std::string name(page);
  std::ranges::replace(name, '\\', '/');
  return name;
}

bool is_page_listed(std::string_view project, std::string_view page) {
  const auto home = home_folder();
  if (!home) {
    log.warn("[PageExistsFromDB] Cannot resolve home directory (project='{}')", project);
    return false;
  }
  const Path path = project_file(*home, project, ".tables");
  const auto list = read_page_list(project, path);
  if (!list) {
    log.warn("[PageExistsFromDB] Cannot read '{}': {} — run `zolt push {}` first",
             platform::to_text(path), list.error(), project);
    return false;
  }
  const std::string name = normalize_page_name(page);
  const auto lines = lines_of(*list);
  if (std::ranges::find(lines, name) != lines.end()) return true;
  log.warn("[PageExistsFromDB] Page table '{}' not found in '{}' ({} entries)", name,
           platform::to_text(path),
           std::ranges::count_if(lines, [](std::string_view line) { return !line.empty(); }));
  return false;
}

bool save_page_file(std::string_view content, std::string_view path) {
  const Path file = platform::to_path(path);
  const auto name = file.filename();
  std::vector<Path> made;
  // A path that names no file is refused before any folder is made for it.
  const auto saved =
      (name.empty() || name == "." || name == ".."
           ? platform::OsResult<>(tl::unexpected(std::make_error_code(std::errc::is_a_directory)))
           : platform::create_folders(file.parent_path(), &made))
          .and_then([&] { return platform::save_file(file, content); });
  if (!saved) {
    // Another save may be filling them meanwhile; those it keeps.
    platform::remove_made_folders(made);
    log.error("DocumentSavePageFile error: {}", platform::os_error_text(saved.error()));
    return false;
  }
  if (saved->folder_not_synced) {
    log.warn("DocumentSavePageFile: '{}' was saved, but its folder could not be synced: {}",
             platform::to_text(file), platform::os_error_text(saved->folder_not_synced));
  }
  return true;
}

}  // namespace zolt::project_db
