// A file that is read and written at explicit offsets and can be locked as a whole.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/file.h"

namespace zolt::platform {

// Reads and writes may run on several threads at once. The comments name the Windows calls, on
// which other processes that share the file rely.
class PositionalFile {
 public:
  // For reading and writing; created when missing, never truncated. Opened as `File::open` opens:
  // anything but a regular file (on Windows a file on a disk) is refused, without waiting.
  // CreateFileW: GENERIC_READ | GENERIC_WRITE, shared for read, write and delete, OPEN_ALWAYS,
  // SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION.
  static OsResult<PositionalFile> open(const Path& path);

  PositionalFile(PositionalFile&& other) noexcept
      : handle_(std::exchange(other.handle_, CLOSED)), locked_(other.locked_) {}
  PositionalFile& operator=(PositionalFile&&) = delete;
  // UnlockFile(0, 0, 0xFFFFFFFF, 0xFFFFFFFF) when locked, then CloseHandle.
  ~PositionalFile();

  // Locks the whole file until destruction, without waiting. False when another handle, of this
  // process or another, holds it.
  // LockFile(0, 0, 0xFFFFFFFF, 0xFFFFFFFF); ERROR_LOCK_VIOLATION and ERROR_IO_PENDING are false.
  OsResult<bool> try_lock();

  // GetFileInformationByHandle.
  OsResult<uint64_t> size() const;
  // Cuts the file or extends it with zeros. SetFileInformationByHandle(FileEndOfFileInfo).
  OsResult<> resize(uint64_t size);

  // One transfer each, which may be short; reading at or past the end gives 0.
  // ReadFile and WriteFile with the offset in an OVERLAPPED; ERROR_HANDLE_EOF is 0.
  OsResult<size_t> read_at(uint64_t offset, std::span<char> buffer) const;
  OsResult<size_t> write_at(uint64_t offset, std::string_view bytes);

  // Returns once the bytes written and the size are on the disk. FlushFileBuffers.
  OsResult<> sync();

 private:
  static constexpr intptr_t CLOSED = -1;
  explicit PositionalFile(intptr_t handle) : handle_(handle) {}

  intptr_t handle_;
  bool locked_ = false;
};

}  // namespace zolt::platform
