#include "platform/file.h"

// windows.h first: the others build on its types.
#include "platform/windows/wide.h"

#include <sddl.h>

#include <mutex>

namespace zolt::platform {
namespace {

HANDLE as_handle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

struct OpenFlags {
  DWORD access;
  DWORD disposition;
};

OpenFlags open_flags(File::Mode mode) {
  switch (mode) {
    case File::Mode::Read: return {GENERIC_READ, OPEN_EXISTING};
    // Without FILE_WRITE_DATA every write goes to the end, in one piece.
    case File::Mode::Append: return {FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS};
    case File::Mode::Replace: return {GENERIC_WRITE, CREATE_ALWAYS};
    case File::Mode::CreatePrivate: return {GENERIC_WRITE, CREATE_NEW};
  }
  return {GENERIC_READ, OPEN_EXISTING};
}

// A protected access list that grants the file's owner, and no one else, full access.
class PrivateSecurity {
 public:
  PrivateSecurity() {
    ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1,
                                                         &descriptor_, nullptr);
    attributes_.lpSecurityDescriptor = descriptor_;
  }
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;
  ~PrivateSecurity() { LocalFree(descriptor_); }

  // Nothing when the descriptor could not be made: the file is then not created at all.
  SECURITY_ATTRIBUTES* attributes() { return descriptor_ ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{.nLength = sizeof(SECURITY_ATTRIBUTES)};
};

}  // namespace

Path to_path(std::string_view utf8) {
  if (auto wide = to_wide(utf8)) return *wide;
  // Invalid UTF-8 names no file; keeping the bytes one per letter at least keeps them apart.
  std::wstring letters;
  for (const char byte : utf8) letters += static_cast<wchar_t>(static_cast<unsigned char>(byte));
  return letters;
}

std::string to_text(const Path& path) { return from_wide(path.native()); }

OsResult<File> File::open(const Path& path, Mode mode) {
  // The system would stop at the NUL and open another file.
  if (path.native().find(L'\0') != std::wstring::npos) {
    return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  const auto [access, disposition] = open_flags(mode);
  PrivateSecurity security;
  SECURITY_ATTRIBUTES* attributes = nullptr;
  if (mode == Mode::CreatePrivate) {
    attributes = security.attributes();
    if (attributes == nullptr) return tl::unexpected(last_error());
  }
  const HANDLE handle =
      CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  attributes, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return tl::unexpected(last_error());
  return File(reinterpret_cast<intptr_t>(handle));
}

File::~File() {
  if (handle_ != CLOSED) CloseHandle(as_handle(handle_));
}

OsResult<size_t> File::read(char* buffer, size_t capacity) {
  DWORD count = 0;
  const auto wanted = static_cast<DWORD>(std::min<size_t>(capacity, MAXDWORD));
  if (!ReadFile(as_handle(handle_), buffer, wanted, &count, nullptr)) {
    // A pipe whose writer has gone has ended, as a file does.
    if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
    return tl::unexpected(last_error());
  }
  return count;
}

OsResult<> File::seek(uint64_t offset) {
  LARGE_INTEGER distance{};
  distance.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(as_handle(handle_), distance, nullptr, FILE_BEGIN)) {
    return tl::unexpected(last_error());
  }
  return {};
}

OsResult<> File::write(std::string_view bytes) {
  // Every write goes to the end of the file, which for a file written front to back by one
  // handle is where it would go anyway. For appends it is what keeps the writes of several
  // handles whole; the access right alone does not, under every implementation of the calls.
  // Wine finds the end and writes there in two steps, so the writes of this process also take
  // turns: without that, two handles that append at once lose lines.
  static std::mutex TURNS;
  const std::lock_guard turn(TURNS);
  while (!bytes.empty()) {
    OVERLAPPED at_end{};
    at_end.Offset = 0xFFFFFFFF;
    at_end.OffsetHigh = 0xFFFFFFFF;
    DWORD written = 0;
    const auto size = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1U << 30));
    if (!WriteFile(as_handle(handle_), bytes.data(), size, &written, &at_end)) {
      return tl::unexpected(last_error());
    }
    if (written == 0) return tl::unexpected(std::make_error_code(std::errc::io_error));
    bytes.remove_prefix(written);
  }
  return {};
}

OsResult<> File::sync() {
  if (!FlushFileBuffers(as_handle(handle_))) return tl::unexpected(last_error());
  return {};
}

}  // namespace zolt::platform
