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

TemporaryHome::~TemporaryHome() {
  std::error_code still_in_use;
  std::filesystem::remove_all(home(), still_in_use);
}

}  // namespace zolt::test
