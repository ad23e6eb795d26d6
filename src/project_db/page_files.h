// The plain files that go with pages. Nothing is cached; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zolt::project_db {

// A page is named "group/page"; hosts may write the separator as a backslash.
std::string normalize_page_name(std::string_view page);

// Whether the page list file that `zolt push` wrote for `project` names `page`. Every "no" is
// explained by a warning.
bool is_page_listed(std::string_view project, std::string_view page);

// Writes `content` to the file `path`, creating its folders, as `platform::save_file` does: whole
// or not at all through a rename where that keeps what the file was, else in place. A path that
// names no file is refused before a folder is made, and a failed save removes again the folders
// that it made, while they are empty. Every failure is logged with its reason, and so is a folder
// that could not be synced after the rename.
bool save_page_file(std::string_view content, std::string_view path);

}  // namespace zolt::project_db
