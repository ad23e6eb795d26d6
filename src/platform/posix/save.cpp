#include "platform/save.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/posix/system_call.h"

namespace zolt::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::error_code error_of(std::errc code) { return std::make_error_code(code); }

// A save's locks are `flock`s, which belong to the open file, and a forked child shares each open
// file of its parent until it closes its copy: a child that lived on with the copy of a locked
// descriptor would hold that lock beyond the save, against its parent's saves and its own. The
// system has no descriptors that stay behind at a fork, so the child closes its copies of the
// descriptors that hold a save's lock, or may come to, as it begins. They are opened and closed
// under the lock of `Held`, which the forking thread takes for the moment of the fork, so that
// none can be opened but not yet listed when the process forks. The turns within the process begin
// afresh in a child as well. A descriptor that no lock is taken on is left to the child as any is.
struct Held {
  std::mutex mutex;
  std::vector<int> descriptors;
};

// The turns that the saves of one file take within the process (`ProcessTurn`).
using TurnKey = std::tuple<dev_t, ino_t, std::string>;
struct TurnEntry {
  std::condition_variable free;
  bool held = false;
  int savers = 0;  // waiting or saving; the entry goes with the last
};
struct Turns {
  std::mutex registry;
  std::map<TurnKey, TurnEntry> turns;
};

// Made on first use and never destroyed. A forked child drops the turns: those that its parent's
// threads held stay taken for ever, and their conditions may still count waiters that are gone, so
// nothing of them is touched again.
constinit std::atomic<Held*> HELD = nullptr;
constinit std::atomic<Turns*> TURNS = nullptr;
pthread_once_t FORKS_HANDLED = PTHREAD_ONCE_INIT;

void hold_across_fork() { HELD.load()->mutex.lock(); }
void release_after_fork() { HELD.load()->mutex.unlock(); }
void begin_child() {
  Held& all = *HELD.load();
  for (const int descriptor : all.descriptors) ::close(descriptor);
  all.descriptors.clear();
  TURNS.store(nullptr);
  all.mutex.unlock();
}

// Once per process, before a save's first lock or turn. Where the handlers cannot be registered,
// for want of memory, saves go on as they would without them.
Held& held() {
  ::pthread_once(&FORKS_HANDLED, [] {
    HELD.store(new Held);
    ::pthread_atfork(hold_across_fork, release_after_fork, begin_child);
  });
  return *HELD.load();
}

Turns& turns() {
  held();
  Turns* current = TURNS.load(std::memory_order_acquire);
  if (current != nullptr) return *current;
  auto made = std::make_unique<Turns>();
  if (TURNS.compare_exchange_strong(current, made.get(), std::memory_order_acq_rel)) {
    return *made.release();
  }
  return *current;
}

// A descriptor, closed on destruction.
class Descriptor {
 public:
  explicit Descriptor(int descriptor = -1, bool held = false)
      : descriptor_(descriptor), held_(held && descriptor >= 0) {}
  Descriptor(Descriptor&& other) noexcept
      : descriptor_(std::exchange(other.descriptor_, -1)),
        held_(std::exchange(other.held_, false)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(descriptor_, other.descriptor_);
    std::swap(held_, other.held_);
    return *this;
  }
  ~Descriptor() {
    if (descriptor_ < 0) return;
    if (!held_) {
      ::close(descriptor_);
      return;
    }
    Held& all = held();
    const std::lock_guard lock(all.mutex);
    std::erase(all.descriptors, descriptor_);
    ::close(descriptor_);
  }
  int get() const { return descriptor_; }
  explicit operator bool() const { return descriptor_ >= 0; }

 private:
  int descriptor_;
  bool held_;
};

// A descriptor that may hold a save's lock, from `open` (a descriptor, or -1 and errno), which no
// forked child keeps. errno is as `open` left it.
template <class Open>
Descriptor open_to_lock(Open open) {
  Held& all = held();
  const std::lock_guard lock(all.mutex);
  try {
    all.descriptors.reserve(all.descriptors.size() + 1);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return Descriptor();
  }
  const int descriptor = uninterrupted(open);
  const int error = errno;
  if (descriptor >= 0) all.descriptors.push_back(descriptor);
  errno = error;
  return Descriptor(descriptor, true);
}

bool same_file(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// How a wait for a lock ended.
enum class Lock {
  held,
  busy,  // another held it until the deadline
  none,  // the file system has no such lock (some network file systems): nothing to wait for
};

// Takes the exclusive `flock` of `descriptor`, waiting until `deadline` at the most. The system's
// own wait has no bound, so this one looks again, ever less often.
Lock lock_by(int descriptor, Clock::time_point deadline) {
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    if (uninterrupted([&] { return ::flock(descriptor, LOCK_EX | LOCK_NB); }) == 0) {
      return Lock::held;
    }
    if (errno != EWOULDBLOCK) return Lock::none;
    if (Clock::now() >= deadline) return Lock::busy;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(2000));
  }
}

// The turns that the saves of one file take within the process, found by the identity of its
// folder and its name, so that threads wait on a condition rather than look again and again at a
// folder's lock, and take turns even where the folder cannot be locked.
class ProcessTurn {
 public:
  ProcessTurn() = default;
  ProcessTurn(const ProcessTurn&) = delete;
  ProcessTurn& operator=(const ProcessTurn&) = delete;
  ~ProcessTurn() {
    if (entry_ == nullptr) return;
    const std::lock_guard lock(turns_->registry);
    entry_->second.held = false;
    entry_->second.free.notify_one();
    leave();
  }

  // False when another save held the turn until `deadline`.
  bool take(TurnKey key, Clock::time_point deadline) {
    turns_ = &turns();
    std::unique_lock lock(turns_->registry);
    auto* const entry = &*turns_->turns.try_emplace(std::move(key)).first;
    ++entry->second.savers;
    if (!entry->second.free.wait_until(lock, deadline, [&] { return !entry->second.held; })) {
      entry_ = entry;
      leave();
      return false;
    }
    entry->second.held = true;
    entry_ = entry;
    return true;
  }

 private:
  // Under the registry's lock.
  void leave() {
    if (--entry_->second.savers == 0) turns_->turns.erase(entry_->first);
    entry_ = nullptr;
  }

  Turns* turns_ = nullptr;
  std::pair<const TurnKey, TurnEntry>* entry_ = nullptr;
};

// The kernel's link protections (fs.protected_symlinks, fs.protected_regular), which a plain open
// obeys and the save, which follows links and opens by itself, must obey as well. Read only where
// a sticky folder makes them matter.
int protection_level(const char* setting) {
  const Descriptor file(uninterrupted([&] { return ::open(setting, O_RDONLY | O_CLOEXEC); }));
  char digit = '0';
  if (!file || ::read(file.get(), &digit, 1) != 1) return 0;
  return digit - '0';
}

// Whether a plain open may follow the link `link` in the folder `folder`.
bool may_follow(const struct stat& folder, const struct stat& link) {
  if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
  if (link.st_uid == ::geteuid() || link.st_uid == folder.st_uid) return true;
  return protection_level("/proc/sys/fs/protected_symlinks") == 0;
}

// Whether a plain write, which opens with O_CREAT, may open the regular file `file` that is there
// in the folder `folder`.
bool may_open_existing(const struct stat& folder, const struct stat& file) {
  if ((folder.st_mode & S_ISVTX) == 0) return true;
  if (file.st_uid == ::geteuid() || file.st_uid == folder.st_uid) return true;
  if ((folder.st_mode & (S_IWOTH | S_IWGRP)) == 0) return true;
  const int level = protection_level("/proc/sys/fs/protected_regular");
  return !(level >= 2 || (level == 1 && (folder.st_mode & S_IWOTH) != 0));
}

// The file that a save of `path` writes: where its symbolic links lead, the last one possibly to
// nothing yet.
OsResult<Path> followed(Path path) {
  for (int links = 0; links < 40; ++links) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    struct stat folder {};
    const Path folder_path = path.parent_path().empty() ? Path(".") : path.parent_path();
    if (::stat(folder_path.c_str(), &folder) == 0 && !may_follow(folder, status)) {
      return tl::unexpected(error_of(std::errc::permission_denied));
    }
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

// The folder opened for reading, which its lock and its sync need; an error for a folder that may
// be searched but not read.
OsResult<Descriptor> open_folder_to_read(const Path& folder) {
  const char* name = folder.empty() ? "." : folder.c_str();
  Descriptor opened(open_to_lock([&] { return ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!opened) return tl::unexpected(last_error());
  return opened;
}

std::error_code sync_folder(const OsResult<Descriptor>& folder) {
  if (!folder) return folder.error();
  if (uninterrupted([&] { return ::fsync(folder->get()); }) != 0) return last_error();
  return {};
}

// What a look at the new file's name found there.
enum class Beside { Cleared, Held, Foreign };

// Removes what a killed save left at the new file's name `temporary`: a regular file of one name,
// owned by this account or by `owner` (a save killed just after its swap leaves the old file
// there), that no living save holds locked. A file of two names is also left by a kill between
// the link of a new file into place and the removal of its first name, the other being `name`.
Beside clear_stale(int folder, const std::string& temporary, const std::string& name, uid_t owner) {
  // Looked at before it is opened, so that a device's own code never runs.
  struct stat named {};
  if (::fstatat(folder, temporary.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Beside::Cleared : Beside::Foreign;
  }
  if (!S_ISREG(named.st_mode)) return Beside::Foreign;
  const Descriptor file(open_to_lock([&] {
    return ::openat(folder, temporary.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  }));
  if (!file) return errno == ENOENT ? Beside::Cleared : Beside::Foreign;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      (status.st_uid != ::geteuid() && status.st_uid != owner)) {
    return Beside::Foreign;
  }
  // Where the file system has no locks, a living save cannot be told from a killed one.
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? Beside::Held : Beside::Foreign;
  }
  struct stat target {};
  if (status.st_nlink > 1 &&
      (status.st_nlink != 2 || ::fstatat(folder, name.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0 ||
       !same_file(target, status))) {
    return Beside::Foreign;
  }
  if (::fstatat(folder, temporary.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_file(named, status)) {
    ::unlinkat(folder, temporary.c_str(), 0);
  }
  return Beside::Cleared;
}

// Why the new file could not be made beside the target (a folder that lets no file be made, a name
// too long for it, something at its name that is not the library's): the save then writes in
// place, as a plain write would. A full disk is no such reason: it fails the save.
bool refused(const std::error_code& error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
         error == std::errc::filename_too_long || error == std::errc::file_exists ||
         error == std::errc::read_only_file_system || error == std::errc::not_supported;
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

// Makes the new file at its one name beside `name`, clearing what a killed save left there and
// waiting, until `deadline`, for a living save that holds it. `owner` owns the target. Fails
// with `FileRefusal::busy` when the wait ends, and with EEXIST when something that is not the
// library's own has the name.
OsResult<Temporary> make_temporary(int folder, const std::string& name, mode_t rights, uid_t owner,
                                   Clock::time_point deadline) {
  std::string temporary = temporaries::name_for(name);
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    Descriptor file(open_to_lock([&] {
      return ::openat(folder, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      rights);
    }));
    if (file) {
      // Another save may have found it between its creation and this lock, and removed it.
      const bool locked = ::flock(file.get(), LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
      struct stat status {};
      if (locked && ::fstat(file.get(), &status) == 0 && status.st_nlink == 1) {
        return Temporary(folder, std::move(temporary), std::move(file));
      }
      continue;
    }
    if (errno != EEXIST) return tl::unexpected(last_error());
    switch (clear_stale(folder, temporary, name, owner)) {
      case Beside::Cleared: continue;
      case Beside::Foreign: return tl::unexpected(error_of(std::errc::file_exists));
      case Beside::Held: break;
    }
    if (Clock::now() >= deadline) return tl::unexpected(FileRefusal::busy);
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(2000));
  }
}

// The names of the extended attributes of `file` that this account can list; nothing where the
// file system keeps none.
OsResult<std::vector<std::string>> attribute_names(int file) {
  for (;;) {
    const ssize_t size = ::flistxattr(file, nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) return std::vector<std::string>{};
      return tl::unexpected(last_error());
    }
    std::vector<char> listed(static_cast<size_t>(size));
    const ssize_t length = ::flistxattr(file, listed.data(), listed.size());
    if (length < 0 && errno == ERANGE) continue;  // it grew meanwhile
    if (length < 0) return tl::unexpected(last_error());
    std::vector<std::string> names;
    for (size_t at = 0; at < static_cast<size_t>(length); at += names.back().size() + 1) {
      names.emplace_back(&listed[at]);
    }
    return names;
  }
}

// Gives the new file the extended attributes of the old one that this account can list, and
// takes from it those that it was given alone (a folder's default access list).
OsResult<> take_attributes(int file, int old_file) {
  auto old_names = attribute_names(old_file);
  if (!old_names) return tl::unexpected(old_names.error());
  auto new_names = attribute_names(file);
  if (!new_names) return tl::unexpected(new_names.error());
  for (const std::string& attribute : *new_names) {
    if (std::ranges::find(*old_names, attribute) == old_names->end() &&
        ::fremovexattr(file, attribute.c_str()) != 0) {
      return tl::unexpected(last_error());
    }
  }
  std::vector<char> value;
  for (const std::string& attribute : *old_names) {
    ssize_t length = ::fgetxattr(old_file, attribute.c_str(), nullptr, 0);
    if (length < 0) return tl::unexpected(last_error());
    value.resize(static_cast<size_t>(length));
    length = ::fgetxattr(old_file, attribute.c_str(), value.data(), value.size());
    // Changed meanwhile: write in place rather than guess.
    if (length < 0) return tl::unexpected(error_of(std::errc::operation_not_permitted));
    if (::fsetxattr(file, attribute.c_str(), value.data(), static_cast<size_t>(length), 0) != 0) {
      return tl::unexpected(last_error());
    }
  }
  return {};
}

// The file flags (chattr) that an owner may set and a new file does not get by itself. Those that
// stop a write (immutable, append-only) never reach here: the old file's open refuses them.
constexpr int KEPT_FLAGS = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                           FS_NOATIME_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL |
                           FS_NOCOMP_FL | FS_PROJINHERIT_FL;

OsResult<> take_flags(int file, int old_file) {
  int old_flags = 0;
  // A file system without flags has none to keep.
  if (::ioctl(old_file, FS_IOC_GETFLAGS, &old_flags) != 0) return {};
  int flags = 0;
  if (::ioctl(file, FS_IOC_GETFLAGS, &flags) != 0) return tl::unexpected(last_error());
  const int wanted = (flags & ~KEPT_FLAGS) | (old_flags & KEPT_FLAGS);
  if (wanted != flags && ::ioctl(file, FS_IOC_SETFLAGS, &wanted) != 0) {
    return tl::unexpected(last_error());
  }
  return {};
}

// Gives the new, still empty file what a plain write keeps of the old one, which `old` describes
// and `old_file` holds open: owner and group, compared with what the new file got (a set-group-ID
// folder gives it the folder's group), the extended attributes and flags it can read, and, last,
// the mode, which a change of owner or access list changes.
OsResult<> take_over(int file, int old_file, const struct stat& old) {
  struct stat made {};
  if (::fstat(file, &made) != 0) return tl::unexpected(last_error());
  if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
      ::fchown(file, old.st_uid, old.st_gid) != 0) {
    return tl::unexpected(last_error());
  }
  if (auto taken = take_attributes(file, old_file); !taken) return taken;
  if (auto taken = take_flags(file, old_file); !taken) return taken;
  if (::fchmod(file, old.st_mode & 07777) != 0) return tl::unexpected(last_error());
  return {};
}

OsResult<> fill(int file, std::string_view bytes) {
  if (auto written = write_all(file, bytes); !written) return written;
  if (uninterrupted([&] { return ::fsync(file); }) != 0) return tl::unexpected(last_error());
  return {};
}

enum class Step { Done, InPlace, Again };

OsResult<Step> in_place_or(const std::error_code& error) {
  if (error == FileRefusal::busy) return tl::unexpected(error);
  if (refused(error)) return Step::InPlace;
  return tl::unexpected(error);
}

// The replace through the new file and a rename, of a target that `old` describes and
// `old_file` holds open and locked, or that does not exist when `old` is null.
OsResult<Step> replace(int folder, const std::string& name, std::string_view bytes,
                       const struct stat* old, int old_file, Clock::time_point deadline) {
  auto temporary =
      make_temporary(folder, name, old ? 0600 : 0666, old ? old->st_uid : ::geteuid(), deadline);
  if (!temporary) return in_place_or(temporary.error());
  if (old) {
    if (auto taken = take_over(temporary->file(), old_file, *old); !taken) return Step::InPlace;
  }
  if (auto filled = fill(temporary->file(), bytes); !filled) return tl::unexpected(filled.error());

  if (!old) {
    if (::renameat2(folder, temporary->name(), folder, name.c_str(), RENAME_NOREPLACE) == 0) {
      temporary->placed();
      return Step::Done;
    }
    if (errno == EEXIST) return Step::Again;  // made meanwhile
    // Any other refusal of the rename (a bind-mounted target, another file system): in place.
    if (errno != EINVAL && errno != ENOSYS) return Step::InPlace;
  } else if (::renameat2(folder, temporary->name(), folder, name.c_str(), RENAME_EXCHANGE) == 0) {
    // The old file now has the new file's name. Every other save of it waits for its lock, which
    // this save holds, so anything else came from another program after the last look.
    struct stat swapped {};
    if (::fstatat(folder, temporary->name(), &swapped, AT_SYMLINK_NOFOLLOW) != 0 ||
        same_file(swapped, *old)) {
      ::unlinkat(folder, temporary->name(), 0);
      temporary->placed();
      return Step::Done;
    }
    if (::renameat2(folder, temporary->name(), folder, name.c_str(), RENAME_EXCHANGE) != 0) {
      // What came meanwhile keeps the new file's name; the new bytes are at the target.
      temporary->placed();
      return Step::Done;
    }
    return Step::Again;
  } else if (errno == ENOENT) {
    return Step::Again;  // the target was removed meanwhile
  } else if (errno != EINVAL && errno != ENOSYS) {
    return Step::InPlace;
  }

  // No swap on this file system: a plain rename, after a last look at the target.
  struct stat now {};
  const bool there = ::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
  if (old ? !there || !same_file(now, *old) : there) return Step::Again;
  if (::renameat(folder, temporary->name(), folder, name.c_str()) != 0) return Step::InPlace;
  temporary->placed();
  return Step::Done;
}

// Opens the file that is there for writing, as `File::open` opens: without waiting, refusing
// what is no regular file, and without emptying it yet. A file the account may not write is
// refused as a plain write would refuse it, whatever a rename could do. `create` lets the open
// make the file.
OsResult<Descriptor> open_target(int folder, const std::string& name, bool create) {
  Descriptor file(open_to_lock([&] {
    return ::openat(
        folder, name.c_str(),
        O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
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

// Empties the open target and writes it, as a plain write would, under its lock, which the caller
// holds.
OsResult<> write_in_place(int file, std::string_view bytes) {
  if (uninterrupted([&] { return ::ftruncate(file, 0); }) != 0) {
    return tl::unexpected(last_error());
  }
  return fill(file, bytes);
}

// Creates the missing target and writes it in place, under its lock.
OsResult<> create_in_place(int folder, const std::string& name, std::string_view bytes,
                           Clock::time_point deadline) {
  const auto file = open_target(folder, name, true);
  if (!file) return tl::unexpected(file.error());
  if (lock_by(file->get(), deadline) == Lock::busy) return tl::unexpected(FileRefusal::busy);
  return write_in_place(file->get(), bytes);
}

// One attempt of a save, within its turn: the target `name` in `folder`, decided on afresh.
OsResult<Step> save_once(int folder, const struct stat& folder_status, const std::string& name,
                         std::string_view bytes, Clock::time_point deadline) {
  struct stat old {};
  const bool exists = ::fstatat(folder, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return tl::unexpected(last_error());
  if (exists && S_ISLNK(old.st_mode)) return Step::Again;  // a link came meanwhile
  if (exists && S_ISDIR(old.st_mode)) return tl::unexpected(error_of(std::errc::is_a_directory));
  // Refused before it is opened, so that a device's own code never runs.
  if (exists && !S_ISREG(old.st_mode)) return tl::unexpected(FileRefusal::not_regular);
  if (!exists) {
    const auto step = replace(folder, name, bytes, nullptr, -1, deadline);
    if (!step || *step != Step::InPlace) return step;
    if (auto written = create_in_place(folder, name, bytes, deadline); !written) {
      return tl::unexpected(written.error());
    }
    return Step::InPlace;
  }
  if (!may_open_existing(folder_status, old)) {
    return tl::unexpected(error_of(std::errc::permission_denied));
  }
  auto opened = open_target(folder, name, false);
  // A link came meanwhile, or the file went.
  if (!opened && (opened.error() == std::errc::too_many_symbolic_link_levels ||
                  opened.error() == std::errc::no_such_file_or_directory)) {
    return Step::Again;
  }
  if (!opened) return tl::unexpected(opened.error());
  if (lock_by(opened->get(), deadline) == Lock::busy) return tl::unexpected(FileRefusal::busy);
  // Held, and still the file at the name: a save that held it first may have replaced it.
  struct stat held {};
  struct stat now {};
  if (::fstat(opened->get(), &held) != 0) return tl::unexpected(last_error());
  if (!same_file(held, old) || ::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(now, held)) {
    return Step::Again;
  }
  // A rename would split the names of a file that has several.
  const auto step = held.st_nlink > 1
                        ? OsResult<Step>(Step::InPlace)
                        : replace(folder, name, bytes, &held, opened->get(), deadline);
  if (!step || *step != Step::InPlace) return step;
  if (auto written = write_in_place(opened->get(), bytes); !written) {
    return tl::unexpected(written.error());
  }
  return Step::InPlace;
}

}  // namespace

OsResult<Saved> save_file(const Path& path, std::string_view bytes,
                          std::chrono::milliseconds turn_wait) {
  if (path.native().find('\0') != std::string::npos) {
    return tl::unexpected(error_of(std::errc::invalid_argument));
  }
  if (path.empty()) return tl::unexpected(error_of(std::errc::no_such_file_or_directory));
  const auto deadline = Clock::now() + turn_wait;
  // Each further attempt follows a change that another program made meanwhile.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const auto target = followed(path);
    if (!target) return tl::unexpected(target.error());
    const Path folder_path = target->parent_path();
    const std::string name = target->filename().native();
    if (name.empty() || name == "." || name == "..") {
      return tl::unexpected(error_of(std::errc::is_a_directory));
    }
    const auto folder = open_folder(folder_path);
    if (!folder) return tl::unexpected(folder.error());
    struct stat folder_status {};
    if (::fstat(folder->get(), &folder_status) != 0) return tl::unexpected(last_error());

    ProcessTurn turn;
    if (!turn.take({folder_status.st_dev, folder_status.st_ino, name}, deadline)) {
      return tl::unexpected(FileRefusal::busy);
    }
    // The folder's lock outlives every swap in it, and no file of its own is left beside.
    const auto folder_lock = open_folder_to_read(folder_path);
    if (!folder_lock && folder_lock.error() != std::errc::permission_denied) {
      return tl::unexpected(folder_lock.error());
    }
    if (folder_lock && lock_by(folder_lock->get(), deadline) == Lock::busy) {
      return tl::unexpected(FileRefusal::busy);
    }
    const auto step = save_once(folder->get(), folder_status, name, bytes, deadline);
    if (!step) return tl::unexpected(step.error());
    if (*step == Step::Again) continue;
    if (*step == Step::InPlace) return Saved{false, {}};
    return Saved{true, sync_folder(folder_lock)};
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
  {
    // Moved into place while still locked.
    auto temporary =
        make_temporary(folder->get(), name, 0600, ::geteuid(), Clock::now() + SAVE_TURN_WAIT);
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
  if (const auto error = sync_folder(open_folder_to_read(folder_path))) {
    return tl::unexpected(error);
  }
  return true;
}

}  // namespace zolt::platform
