#include "platform/positional_file.h"

#include <algorithm>

#include "platform/windows/long_path.h"
#include "platform/windows/wide.h"

namespace zolt::platform {
namespace {

HANDLE as_handle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// One transfer at `offset`: the offset rides in the OVERLAPPED, so the calls of several threads
// need no shared file position.
template <class Transfer>
OsResult<size_t> transfer_at(uint64_t offset, size_t length, Transfer transfer) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD count = 0;
  const auto size = static_cast<DWORD>(std::min<size_t>(length, 1U << 30));
  if (!transfer(size, &count, &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    return tl::unexpected(last_error());
  }
  return count;
}

constexpr DWORD WHOLE = 0xFFFFFFFF;

}  // namespace

OsResult<PositionalFile> PositionalFile::open(const Path& path) {
  // The system would stop at the NUL and open another file.
  if (path.native().find(L'\0') != std::wstring::npos) {
    return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  // At identification level a pipe at the path, whose server would otherwise be let act as this
  // account, learns only who opened it. The system ignores the flags for plain files.
  const HANDLE handle =
      CreateFileW(system_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return tl::unexpected(last_error());
  PositionalFile file(reinterpret_cast<intptr_t>(handle));
  // NUL, CON, COM1 and pipes open as files do.
  if (GetFileType(handle) != FILE_TYPE_DISK) return tl::unexpected(FileRefusal::not_regular);
  return file;
}

PositionalFile::~PositionalFile() {
  if (handle_ == CLOSED) return;
  if (locked_) UnlockFile(as_handle(handle_), 0, 0, WHOLE, WHOLE);
  CloseHandle(as_handle(handle_));
}

OsResult<bool> PositionalFile::try_lock() {
  // LockFile never waits; another handle's lock is a refusal.
  if (LockFile(as_handle(handle_), 0, 0, WHOLE, WHOLE)) {
    locked_ = true;
    return true;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return false;
  return tl::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
}

OsResult<uint64_t> PositionalFile::size() const {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(as_handle(handle_), &information)) {
    return tl::unexpected(last_error());
  }
  return static_cast<uint64_t>(information.nFileSizeHigh) << 32 | information.nFileSizeLow;
}

OsResult<> PositionalFile::resize(uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(as_handle(handle_), FileEndOfFileInfo, &end, sizeof end)) {
    return tl::unexpected(last_error());
  }
  return {};
}

OsResult<size_t> PositionalFile::read_at(uint64_t offset, std::span<char> buffer) const {
  if (buffer.empty()) return 0;
  return transfer_at(offset, buffer.size(), [&](DWORD size, DWORD* count, OVERLAPPED* at) {
    return ReadFile(as_handle(handle_), buffer.data(), size, count, at);
  });
}

OsResult<size_t> PositionalFile::write_at(uint64_t offset, std::string_view bytes) {
  if (bytes.empty()) return 0;
  return transfer_at(offset, bytes.size(), [&](DWORD size, DWORD* count, OVERLAPPED* at) {
    return WriteFile(as_handle(handle_), bytes.data(), size, count, at);
  });
}

OsResult<> PositionalFile::sync() {
  if (!FlushFileBuffers(as_handle(handle_))) return tl::unexpected(last_error());
  return {};
}

}  // namespace zolt::platform
