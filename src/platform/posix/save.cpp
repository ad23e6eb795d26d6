#include "platform/save.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <vector>

#include "platform/posix/system_call.h"
#include "platform/process.h"

namespace zolt::platform {
namespace {

std::error_code error_of(std::errc code) { return std::make_error_code(code); }

// A descriptor, closed on destruction.
class Descriptor {
 public:
  explicit Descriptor(int descriptor = -1) : descriptor_(descriptor) {}
  Descriptor(Descriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(descriptor_, other.descriptor_);
    return *this;
  }
  ~Descriptor() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  int get() const { return descriptor_; }
  explicit operator bool() const { return descriptor_ >= 0; }

 private:
  int descriptor_;
};

bool same_file(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// The file that a save of `path` writes: where its symbolic links lead, the last one possibly to
// nothing yet.
OsResult<Path> followed(Path path) {
  for (int links = 0; links < 40; ++links) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    std::error_code failed;
    const Path leads_to = std::filesystem::read_symlink(path, failed);
    if (failed) return tl::unexpected(failed);
    path = leads_to.is_absolute() ? leads_to : path.parent_path() / leads_to;
  }
  return tl::unexpected(error_of(std::errc::too_many_symbolic_link_levels));
}

// The folder of a file, open for the calls relative to it. A folder that may be searched but not
// read (0711, 0733) opens this way too.
OsResult<Descriptor> open_folder(const Path& folder) {
  const char* name = folder.empty() ? "." : folder.c_str();
  Descriptor opened(uninterrupted([&] { return ::open(name, O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (!opened) return tl::unexpected(last_error());
  return opened;
}

std::error_code sync_of(const Path& folder) {
  const char* name = folder.empty() ? "." : folder.c_str();
  const Descriptor opened(
      uninterrupted([&] { return ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!opened) return last_error();
  if (uninterrupted([&] { return ::fsync(opened.get()); }) != 0) return last_error();
  return {};
}

// Removes the new files of saves of `name` that were killed before their rename: each is a regular
// file of one name, named for `name`, owned by this account or by the owner of `name` (a save
// killed just after its swap leaves the old file there), and no living save holds its lock.
// A folder that cannot be listed keeps them.
void remove_stale(const Path& folder, int folder_descriptor, const std::string& name, uid_t owner) {
  const char* listed = folder.empty() ? "." : folder.c_str();
  DIR* const entries = ::opendir(listed);
  if (entries == nullptr) return;
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(entries)) {
    if (temporaries::is_name_for(name, entry->d_name)) candidates.emplace_back(entry->d_name);
  }
  ::closedir(entries);
  for (const std::string& candidate : candidates) {
    // Looked at before it is opened, so that a device's own code never runs.
    struct stat named {};
    if (::fstatat(folder_descriptor, candidate.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(named.st_mode)) {
      continue;
    }
    const Descriptor file(uninterrupted([&] {
      return ::openat(folder_descriptor, candidate.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    }));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        (status.st_uid != ::geteuid() && status.st_uid != owner) ||
        ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      continue;
    }
    // A second name is only its own when the other is the file it was made for: a kill between
    // the link of a new file into place and the removal of its first name.
    struct stat target {};
    if (status.st_nlink != 1 &&
        (status.st_nlink != 2 ||
         ::fstatat(folder_descriptor, name.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0 ||
         !same_file(target, status))) {
      continue;
    }
    if (::fstatat(folder_descriptor, candidate.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(named, status)) {
      ::unlinkat(folder_descriptor, candidate.c_str(), 0);
    }
  }
}

// Why the new file could not be made as the old one was: the save then writes in place.
bool keeps_nothing(const std::error_code& error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
         error == std::errc::filename_too_long;
}

// A new file beside the target, locked until it is renamed or removed.
class Temporary {
 public:
  Temporary(int folder, std::string name, Descriptor file)
      : folder_(folder), name_(std::move(name)), file_(std::move(file)) {}
  Temporary(Temporary&& other) noexcept
      : folder_(other.folder_),
        name_(std::move(other.name_)),
        file_(std::move(other.file_)),
        placed_(std::exchange(other.placed_, true)) {}
  Temporary& operator=(Temporary&&) = delete;
  ~Temporary() {
    if (!placed_) ::unlinkat(folder_, name_.c_str(), 0);
  }

  const char* name() const { return name_.c_str(); }
  int file() const { return file_.get(); }
  // The name now holds something else, or nothing: it is no longer removed.
  void placed() { placed_ = true; }

 private:
  int folder_;
  std::string name_;
  Descriptor file_;
  bool placed_ = false;
};

OsResult<Temporary> make_temporary(int folder, const std::string& name, mode_t rights) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::array<uint8_t, 8> random{};
    if (auto made = fill_random(random); !made) return tl::unexpected(made.error());
    uint64_t tag = 0;
    for (const uint8_t byte : random) tag = tag << 8 | byte;
    std::string temporary = temporaries::name_for(name, tag);
    Descriptor file(uninterrupted([&] {
      return ::openat(folder, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      rights);
    }));
    if (!file) {
      if (errno == EEXIST) continue;
      return tl::unexpected(last_error());
    }
    Temporary made(folder, std::move(temporary), std::move(file));
    // Another save may have found it between its creation and this lock, and removed it.
    struct stat status {};
    if (::flock(made.file(), LOCK_EX | LOCK_NB) != 0 || ::fstat(made.file(), &status) != 0 ||
        status.st_nlink == 0) {
      made.placed();
      continue;
    }
    return made;
  }
  return tl::unexpected(error_of(std::errc::file_exists));
}

// Gives the new file the owner, group, mode and extended attributes of the old one, which `old`
// describes and `old_file` holds open.
OsResult<> take_over(int file, int old_file, const struct stat& old) {
  if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
      ::fchown(file, old.st_uid, old.st_gid) != 0) {
    return tl::unexpected(last_error());
  }
  if (::fchmod(file, old.st_mode & 07777) != 0) return tl::unexpected(last_error());
  const ssize_t size = ::flistxattr(old_file, nullptr, 0);
  if (size < 0) {
    if (errno == ENOTSUP) return {};
    return tl::unexpected(last_error());
  }
  std::vector<char> names(static_cast<size_t>(size));
  const ssize_t listed = ::flistxattr(old_file, names.data(), names.size());
  // Changed meanwhile: write in place rather than guess.
  if (listed != size) return tl::unexpected(error_of(std::errc::permission_denied));
  std::vector<char> value;
  for (size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1) {
    const char* attribute = &names[at];
    const ssize_t length = ::fgetxattr(old_file, attribute, nullptr, 0);
    if (length < 0) return tl::unexpected(last_error());
    value.resize(static_cast<size_t>(length));
    if (::fgetxattr(old_file, attribute, value.data(), value.size()) != length ||
        ::fsetxattr(file, attribute, value.data(), value.size(), 0) != 0) {
      return tl::unexpected(error_of(std::errc::permission_denied));
    }
  }
  return {};
}

OsResult<> fill(int file, std::string_view bytes) {
  if (auto written = write_all(file, bytes); !written) return written;
  if (uninterrupted([&] { return ::fsync(file); }) != 0) return tl::unexpected(last_error());
  return {};
}

enum class Step { Done, InPlace, Again };

// The replace through a new file and a rename, of a target that `old` describes, or that does
// not exist when `old` is null.
OsResult<Step> replace(int folder, const std::string& name, std::string_view bytes,
                       const struct stat* old, int old_file) {
  auto temporary = make_temporary(folder, name, old ? 0600 : 0666);
  if (!temporary) {
    if (keeps_nothing(temporary.error())) return Step::InPlace;
    return tl::unexpected(temporary.error());
  }
  if (old) {
    if (auto taken = take_over(temporary->file(), old_file, *old); !taken) return Step::InPlace;
  }
  if (auto filled = fill(temporary->file(), bytes); !filled) return tl::unexpected(filled.error());

  if (!old) {
    if (::renameat2(folder, temporary->name(), folder, name.c_str(), RENAME_NOREPLACE) == 0) {
      temporary->placed();
      return Step::Done;
    }
    if (errno == EEXIST) return Step::Again;
    if (errno != EINVAL && errno != ENOSYS) {
      return keeps_nothing(last_error()) ? tl::expected<Step, std::error_code>(Step::InPlace)
                                         : tl::unexpected(last_error());
    }
  } else if (::renameat2(folder, temporary->name(), folder, name.c_str(), RENAME_EXCHANGE) == 0) {
    // The old file now has the temporary name. It must be the one that was looked at.
    struct stat swapped {};
    if (::fstatat(folder, temporary->name(), &swapped, AT_SYMLINK_NOFOLLOW) != 0 ||
        same_file(swapped, *old)) {
      ::unlinkat(folder, temporary->name(), 0);
      temporary->placed();
      return Step::Done;
    }
    if (::renameat2(folder, temporary->name(), folder, name.c_str(), RENAME_EXCHANGE) != 0) {
      // What came meanwhile keeps the temporary name; the new bytes are at the target.
      temporary->placed();
      return Step::Done;
    }
    return Step::Again;
  } else if (errno == ENOENT) {
    return Step::Again;  // the target was removed meanwhile
  } else if (errno != EINVAL && errno != ENOSYS) {
    return keeps_nothing(last_error()) ? tl::expected<Step, std::error_code>(Step::InPlace)
                                       : tl::unexpected(last_error());
  }

  // No swap on this file system: a plain rename, after a last look at the target.
  struct stat now {};
  const bool there = ::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
  if (old ? !there || !same_file(now, *old) : there) return Step::Again;
  if (::renameat(folder, temporary->name(), folder, name.c_str()) != 0) {
    return keeps_nothing(last_error()) ? tl::expected<Step, std::error_code>(Step::InPlace)
                                       : tl::unexpected(last_error());
  }
  temporary->placed();
  return Step::Done;
}

// Opens the file that is there for writing, as `File::open` opens: without waiting, refusing
// what is no regular file, and without emptying it yet. A file the account may not write is
// refused as a plain write would refuse it, whatever a rename could do.
OsResult<Descriptor> open_target(int folder, const std::string& name) {
  Descriptor file(uninterrupted([&] {
    return ::openat(folder, name.c_str(),
                    O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }));
  // A FIFO without a reader refuses a writer so.
  if (!file && errno == ENXIO) return tl::unexpected(FileRefusal::not_regular);
  if (!file) return tl::unexpected(last_error());
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return tl::unexpected(last_error());
  if (!S_ISREG(status.st_mode)) return tl::unexpected(FileRefusal::not_regular);
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return tl::unexpected(last_error());
  }
  return file;
}

// Empties the open target and writes it, as a plain write would: the last resort where a
// rename would lose what the file was.
OsResult<> write_in_place(int file, std::string_view bytes) {
  if (uninterrupted([&] { return ::ftruncate(file, 0); }) != 0) {
    return tl::unexpected(last_error());
  }
  return fill(file, bytes);
}

// Creates the missing target and writes it in place.
OsResult<> create_in_place(int folder, const std::string& name, std::string_view bytes) {
  const Descriptor file(uninterrupted([&] {
    return ::openat(folder, name.c_str(),
                    O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  }));
  if (!file && errno == ENXIO) return tl::unexpected(FileRefusal::not_regular);
  if (!file) return tl::unexpected(last_error());
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return tl::unexpected(last_error());
  if (!S_ISREG(status.st_mode)) return tl::unexpected(FileRefusal::not_regular);
  return write_in_place(file.get(), bytes);
}

}  // namespace

OsResult<Saved> save_file(const Path& path, std::string_view bytes) {
  if (path.native().find('\0') != std::string::npos) {
    return tl::unexpected(error_of(std::errc::invalid_argument));
  }
  if (path.empty()) return tl::unexpected(error_of(std::errc::no_such_file_or_directory));
  // Each further attempt follows a change that another save or program made meanwhile.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const auto target = followed(path);
    if (!target) return tl::unexpected(target.error());
    if (!target->has_filename()) return tl::unexpected(error_of(std::errc::is_a_directory));
    const Path folder_path = target->parent_path();
    const std::string name = target->filename().native();
    const auto folder = open_folder(folder_path);
    if (!folder) return tl::unexpected(folder.error());

    struct stat old {};
    const bool exists = ::fstatat(folder->get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return tl::unexpected(last_error());
    if (exists && S_ISLNK(old.st_mode)) continue;  // a link came meanwhile
    if (exists && S_ISDIR(old.st_mode)) return tl::unexpected(error_of(std::errc::is_a_directory));
    // Refused before it is opened, so that a device's own code never runs.
    if (exists && !S_ISREG(old.st_mode)) return tl::unexpected(FileRefusal::not_regular);
    Descriptor old_file;
    if (exists) {
      auto opened = open_target(folder->get(), name);
      // A link came meanwhile, or the file went.
      if (!opened && (opened.error() == std::errc::too_many_symbolic_link_levels ||
                      opened.error() == std::errc::no_such_file_or_directory)) {
        continue;
      }
      if (!opened) return tl::unexpected(opened.error());
      struct stat held {};
      if (::fstat(opened->get(), &held) != 0) return tl::unexpected(last_error());
      if (!same_file(held, old)) continue;
      old = held;
      old_file = *std::move(opened);
    }
    remove_stale(folder_path, folder->get(), name, exists ? old.st_uid : ::geteuid());

    // A rename would split the names of a file that has several.
    auto step = exists && old.st_nlink > 1
                    ? Step::InPlace
                    : replace(folder->get(), name, bytes, exists ? &old : nullptr, old_file.get());
    if (!step) return tl::unexpected(step.error());
    if (*step == Step::Again) continue;
    if (*step == Step::InPlace) {
      const auto written = exists ? write_in_place(old_file.get(), bytes)
                                  : create_in_place(folder->get(), name, bytes);
      if (!written) return tl::unexpected(written.error());
      return Saved{false, {}};
    }
    return Saved{true, sync_of(folder_path)};
  }
  // The target keeps changing under the save.
  return tl::unexpected(error_of(std::errc::resource_unavailable_try_again));
}

OsResult<bool> create_whole_file(const Path& path, std::string_view bytes) {
  if (path.native().find('\0') != std::string::npos || !path.has_filename()) {
    return tl::unexpected(error_of(std::errc::invalid_argument));
  }
  const Path folder_path = path.parent_path();
  const std::string name = path.filename().native();
  const auto folder = open_folder(folder_path);
  if (!folder) return tl::unexpected(folder.error());
  remove_stale(folder_path, folder->get(), name, ::geteuid());
  {
    // Moved into place while still locked.
    auto temporary = make_temporary(folder->get(), name, 0600);
    if (!temporary) return tl::unexpected(temporary.error());
    if (auto filled = fill(temporary->file(), bytes); !filled) {
      return tl::unexpected(filled.error());
    }
    if (::renameat2(folder->get(), temporary->name(), folder->get(), name.c_str(),
                    RENAME_NOREPLACE) == 0) {
      temporary->placed();
    } else if (errno == EEXIST) {
      return false;
    } else if (errno != EINVAL && errno != ENOSYS) {
      return tl::unexpected(last_error());
    } else if (::linkat(folder->get(), temporary->name(), folder->get(), name.c_str(), 0) != 0) {
      // No rename that refuses to replace on this file system: a link refuses as well.
      if (errno == EEXIST) return false;
      return tl::unexpected(last_error());
    }
  }
  if (const auto error = sync_of(folder_path)) return tl::unexpected(error);
  return true;
}

}  // namespace zolt::platform
