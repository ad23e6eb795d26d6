/*
 * Creates and removes folders and files and does sequential file I/O over a POSIX descriptor.
 * Failures come back as values, mostly errno wrapped by last_error. File::open hands out a
 * descriptor only after it has proved to be a regular file, and the File made from it closes it in
 * its destructor. Reads may be short, whereas writes go through write_all, which loops until the
 * bytes are out or an error occurs.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/system_call.h"

namespace zolt::platform {
namespace {

std::error_code error_of(std::errc code) { return std::make_error_code(code); }

bool has_nul(const Path& path) { return path.native().find('\0') != std::string::npos; }

int open_flags(File::Mode mode) {
  switch (mode) {
    case File::Mode::Read: return O_RDONLY;
    case File::Mode::Append: return O_WRONLY | O_CREAT | O_APPEND;
    case File::Mode::Replace: return O_WRONLY | O_CREAT | O_TRUNC;
    case File::Mode::CreatePrivate: return O_WRONLY | O_CREAT | O_EXCL;
  }
  // Reached only by a value outside the enumerators, which then opens for reading and changes
  // nothing.
  return O_RDONLY;
}

}  // namespace

Path to_path(std::string_view utf8) { return utf8; }

std::string to_text(const Path& path) { return path.native(); }

// Collects the missing levels from the bottom up, then makes them from the top down. For a/b/c
// where only a exists, missing holds a/b/c and a/b, and mkdir runs on a/b first.
OsResult<> create_folders(const Path& folder, std::vector<Path>* made) {
  if (folder.empty()) return {};
  if (has_nul(folder)) return tl::unexpected(error_of(std::errc::invalid_argument));
  // The levels that are missing, the deepest first.
  std::vector<Path> missing;
  struct stat status {};
  for (Path level = folder; ::stat(level.c_str(), &status) != 0; level = level.parent_path()) {
    // An error other than a missing level, such as a parent that may not be searched, ends the
    // call before a folder is made.
    if (errno != ENOENT) return tl::unexpected(last_error());
    missing.push_back(level);
    // The parent of a relative path's first level is empty, and mkdir could not make an empty
    // path, so the climb stops here.
    if (!level.has_relative_path() || level.parent_path().empty()) break;
  }
  for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
    // EEXIST is tolerated because another process may have made the level since the stat; the
    // check after the loop decides.
    if (::mkdir(level->c_str(), 0777) == 0) {
      // Only folders this call made are listed, outermost first. They stay listed when a later
      // level fails, so the caller can pass them to remove_made_folders.
      if (made) made->push_back(*level);
    } else if (errno != EEXIST) {
      return tl::unexpected(last_error());
    }
  }
  // What counts is what is there now: a file in the way is no folder.
  if (::stat(folder.c_str(), &status) != 0) return tl::unexpected(last_error());
  if (!S_ISDIR(status.st_mode)) return tl::unexpected(error_of(std::errc::not_a_directory));
  return {};
}

// Goes from the deepest level up, since rmdir takes only empty folders. The first failure ends it,
// because the levels above still contain that folder.
void remove_made_folders(const std::vector<Path>& made) {
  for (auto level = made.rbegin(); level != made.rend(); ++level) {
    if (::rmdir(level->c_str()) != 0) return;
  }
}

bool path_exists(const Path& path) {
  std::error_code ignored;
  // A path that cannot be examined counts as absent, since the error is dropped.
  return std::filesystem::exists(path, ignored);
}

OsResult<> remove_file(const Path& path) {
  std::error_code error;
  // A missing file makes remove return false without an error, so that case is given one here.
  if (!std::filesystem::remove(path, error) && !error) {
    error = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (error) return tl::unexpected(error);
  return {};
}

OsResult<> write_all(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto count =
        uninterrupted([&] { return ::write(descriptor, bytes.data(), bytes.size()); });
    if (count < 0) return tl::unexpected(last_error());
    // Without this a write that takes nothing would repeat for ever.
    if (count == 0) return tl::unexpected(std::make_error_code(std::errc::io_error));
    // A short write leaves the rest for the next round: 4 of 10 bytes taken leaves 6.
    bytes.remove_prefix(static_cast<size_t>(count));
  }
  return {};
}

OsResult<File> File::open(const Path& path, Mode mode) {
  // The system would stop at the NUL and open another file.
  if (has_nul(path)) return tl::unexpected(error_of(std::errc::invalid_argument));
  // The process's umask may take further rights away from these.
  const mode_t rights = mode == Mode::CreatePrivate ? 0600 : 0666;
  // Without O_NONBLOCK the open of a FIFO waits for its other end; O_NOCTTY keeps a terminal from
  // becoming the process's own.
  const int descriptor = uninterrupted([&] {
    return ::open(path.c_str(), open_flags(mode) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, rights);
  });
  // A FIFO without a reader, or a device that is not there, refuses a writer so.
  if (descriptor < 0 && errno == ENXIO) return tl::unexpected(FileRefusal::not_regular);
  if (descriptor < 0) return tl::unexpected(last_error());
  // From here the descriptor has an owner, so each early return below closes it. The error is
  // built before that close can change errno.
  File file(descriptor);
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) return tl::unexpected(last_error());
  // Opening a folder for reading succeeds, so it has to be refused here.
  if (S_ISDIR(status.st_mode)) return tl::unexpected(error_of(std::errc::is_a_directory));
  if (!S_ISREG(status.st_mode)) return tl::unexpected(FileRefusal::not_regular);
  // O_NONBLOCK was wanted for the open alone; the other status flags, such as O_APPEND, are kept.
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return tl::unexpected(last_error());
  }
  return file;
}

OsResult<uint64_t> File::size() const {
  struct stat status {};
  if (::fstat(static_cast<int>(handle_), &status) != 0) return tl::unexpected(last_error());
  return static_cast<uint64_t>(status.st_size);
}

File::~File() {
  if (handle_ != CLOSED) ::close(static_cast<int>(handle_));
}

OsResult<size_t> File::read(char* buffer, size_t capacity) {
  const auto count =
      uninterrupted([&] { return ::read(static_cast<int>(handle_), buffer, capacity); });
  if (count < 0) return tl::unexpected(last_error());
  // Zero means the end of the file, or a capacity of zero.
  return static_cast<size_t>(count);
}

OsResult<> File::seek(uint64_t offset) {
  // An offset of 2^63 or more becomes negative in a 64-bit off_t, and lseek refuses it.
  if (::lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return tl::unexpected(last_error());
  }
  return {};
}

OsResult<> File::write(std::string_view bytes) {
  return write_all(static_cast<int>(handle_), bytes);
}

OsResult<> File::sync() {
  if (uninterrupted([&] { return ::fsync(static_cast<int>(handle_)); }) != 0) {
    return tl::unexpected(last_error());
  }
  return {};
}

}  // namespace zolt::platform
