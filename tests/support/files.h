#pragma once

#include <set>
#include <string>

#include "support/temporary_home.h"

namespace zolt::test {

// The files directly in `folder`, end to end: a log may be cut by the hour while a test runs.
inline std::string read_folder(const Path& folder) {
  std::set<Path> files;
  std::error_code missing;
  for (const auto& entry : std::filesystem::directory_iterator(folder, missing)) {
    files.insert(entry.path());
  }
  std::string bytes;
  for (const Path& file : files) bytes += platform::read_file(file).value_or("");
  return bytes;
}

}  // namespace zolt::test
