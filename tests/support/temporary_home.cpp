#include "support/temporary_home.h"

#include "base/ulid.h"
#include "platform/process.h"

namespace zolt::test {

// Letters outside ASCII in the home folder show every path that goes through a narrow text.
const Path& home() {
  static const auto* folder = new Path(std::filesystem::temp_directory_path() /
                                       platform::to_path("zolt-Grüße-" + new_ulid_text()));
  return *folder;
}

TemporaryHome::TemporaryHome() {
  std::filesystem::create_directory(home());
  for (const char* name : {"USERPROFILE", "HOME", "LOCALAPPDATA", "XDG_RUNTIME_DIR"}) {
    platform::set_env(name, platform::to_text(home()));
  }
  platform::unset_env("ZOLT_LOG");
}

namespace {

// Removes what can go below `folder`, trying each entry once. On Windows the files that the
// library still holds open (its log, its databases) cannot go until the process ends, and
// `std::filesystem::remove_all` of MinGW's runtime then tries their folder again and again.
void remove_what_can_go(const Path& folder) {
  std::error_code failed;
  for (std::filesystem::directory_iterator entry(folder, failed), end; !failed && entry != end;
       entry.increment(failed)) {
    if (entry->is_directory(failed) && !entry->is_symlink(failed)) remove_what_can_go(*entry);
    std::filesystem::remove(*entry, failed);
    failed.clear();
  }
}

}  // namespace

TemporaryHome::~TemporaryHome() {
  remove_what_can_go(home());
  std::error_code still_in_use;
  std::filesystem::remove(home(), still_in_use);
}

}  // namespace zolt::test
