/*
 * Notes the device and inode of a file at each wrapped fsync, then makes the real call. was_synced
 * looks a path up by the same pair, so a file synced under one name is still found after a rename.
 */
#include <sys/stat.h>

#include <mutex>
#include <set>
#include <utility>

#include "support/synced_files.h"

namespace {

using Identity = std::pair<dev_t, ino_t>;

// Allocated and not freed, so a thread that syncs during exit still finds it.
std::mutex& recorded() {
  static std::mutex& made = *new std::mutex;
  return made;
}
std::set<Identity>& synced() {
  static std::set<Identity>& made = *new std::set<Identity>;
  return made;
}

}  // namespace

extern "C" int __real_fsync(int descriptor);
extern "C" int __wrap_fsync(int descriptor) {
  struct stat status {};
  if (::fstat(descriptor, &status) == 0) {
    const std::lock_guard lock(recorded());
    synced().emplace(status.st_dev, status.st_ino);
  }
  return __real_fsync(descriptor);
}

namespace zolt::test {

bool was_synced(const platform::Path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  const std::lock_guard lock(recorded());
  return synced().contains({status.st_dev, status.st_ino});
}

}  // namespace zolt::test
