/*
 * Reads, writes, resizes and locks one regular file through a descriptor, with the offset passed
 * in each transfer. Because pread and pwrite leave the descriptor's own position alone, threads
 * can share it without a seek between them. Most operations go through checked, which turns a
 * negative result into the errno error. The lock taken by try_lock lasts until the destructor
 * releases it and closes the descriptor.
 */
#include "platform/positional_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/system_call.h"

namespace zolt::platform {
namespace {

// Runs `call` on the descriptor and turns its -1 into the error.
template <class Call>
OsResult<size_t> checked(intptr_t handle, Call call) {
  const auto result = uninterrupted([&] { return call(static_cast<int>(handle)); });
  if (result < 0) return tl::unexpected(last_error());
  return static_cast<size_t>(result);
}

// Lets map turn the count from checked into the empty success of an OsResult<>.
void discard(size_t /*result*/) {}

}  // namespace

OsResult<PositionalFile> PositionalFile::open(const Path& path) {
  // The system would stop at the NUL and open another file.
  if (path.native().find('\0') != std::string::npos) {
    return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  // As `File::open` does: without waiting for a FIFO's other end, and a regular file only.
  const int descriptor = uninterrupted([&] {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  });
  if (descriptor < 0 && errno == ENXIO) return tl::unexpected(FileRefusal::not_regular);
  if (descriptor < 0) return tl::unexpected(last_error());
  // Owns the descriptor from here, so the refusals below close it.
  PositionalFile file(descriptor);
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) return tl::unexpected(last_error());
  if (!S_ISREG(status.st_mode)) return tl::unexpected(FileRefusal::not_regular);
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return tl::unexpected(last_error());
  }
  return file;
}

PositionalFile::~PositionalFile() {
  // A moved-from object keeps its copy of locked_, so the handle has to be tested first.
  if (handle_ == CLOSED) return;
  // Closing alone would leave the lock with a child process that was forked meanwhile.
  if (locked_) ::flock(static_cast<int>(handle_), LOCK_UN);
  ::close(static_cast<int>(handle_));
}

OsResult<bool> PositionalFile::try_lock() {
  // flock belongs to the open file rather than the process, so a second open of the same file
  // conflicts even within one process. It is advisory: reads and writes by others are not stopped.
  const auto result = checked(handle_, [](int file) { return ::flock(file, LOCK_EX | LOCK_NB); });
  if (!result && result.error().value() != EWOULDBLOCK) return tl::unexpected(result.error());
  // Tells the destructor whether there is a lock to release.
  locked_ = result.has_value();
  return locked_;
}

OsResult<uint64_t> PositionalFile::size() const {
  struct stat status {};
  if (::fstat(static_cast<int>(handle_), &status) != 0) return tl::unexpected(last_error());
  return static_cast<uint64_t>(status.st_size);
}

OsResult<> PositionalFile::resize(uint64_t size) {
  const auto length = static_cast<off_t>(size);
  return checked(handle_, [&](int file) { return ::ftruncate(file, length); }).map(discard);
}

// With a file of 100 bytes, 20 bytes asked for at offset 90 give 10, and at offset 100 give 0.
OsResult<size_t> PositionalFile::read_at(uint64_t offset, std::span<char> buffer) const {
  return checked(handle_, [&](int file) {
    return ::pread(file, buffer.data(), buffer.size(), static_cast<off_t>(offset));
  });
}

// Writing past the end extends the file, and the gap reads as zeros. A short count leaves the rest
// to the caller.
OsResult<size_t> PositionalFile::write_at(uint64_t offset, std::string_view bytes) {
  return checked(handle_, [&](int file) {
    return ::pwrite(file, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  });
}

// fdatasync also flushes the metadata needed to read the data back, such as a changed size, but
// may leave out timestamps.
OsResult<> PositionalFile::sync() { return checked(handle_, ::fdatasync).map(discard); }

}  // namespace zolt::platform
