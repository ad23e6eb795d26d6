#include "platform/file.h"

// windows.h first: the others build on its types.
#include "platform/windows/wide.h"

#include "platform/windows/long_path.h"
#include "platform/windows/private_security.h"
#include "platform/windows/write_turn.h"

namespace zolt::platform {
namespace {

HANDLE as_handle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

bool has_nul(const Path& path) { return path.native().find(L'\0') != std::wstring::npos; }

std::error_code system_error(DWORD code) {
  return {static_cast<int>(code), std::system_category()};
}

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

// A path from the host may name a pipe, whose server would otherwise be let act as this account.
// The system ignores these flags for plain files.
constexpr DWORD IDENTIFY_ONLY = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What is at a path, asked of the object itself: a symbolic link is followed, and a pipe or a
// device is told from a file or a folder on a disk.
struct OnDisk {
  bool folder;
};
OsResult<OnDisk> on_disk(const std::wstring& path) {
  // Backup semantics open a folder too.
  const HANDLE handle =
      CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | IDENTIFY_ONLY, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return tl::unexpected(last_error());
  OsResult<OnDisk> found = tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    // A pipe, a console or another device.
  } else if (!GetFileInformationByHandle(handle, &information)) {
    found = tl::unexpected(last_error());
  } else {
    found = OnDisk{(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
  }
  CloseHandle(handle);
  return found;
}

bool is_folder(const std::wstring& path) {
  const auto found = on_disk(path);
  return found && found->folder;
}

}  // namespace

Path to_path(std::string_view utf8) {
  if (auto wide = to_wide(utf8)) return *wide;
  // Invalid UTF-8 names no file; keeping the bytes one per letter at least keeps them apart.
  std::wstring letters;
  for (const char byte : utf8) letters += static_cast<wchar_t>(static_cast<unsigned char>(byte));
  return letters;
}

std::string to_text(const Path& path) { return from_wide(path.native()); }

OsResult<> create_folders(const Path& folder, std::vector<Path>* made) {
  if (folder.empty()) return {};
  if (has_nul(folder)) return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  const std::wstring path = system_path(folder);
  if (is_folder(path)) return {};
  // Each level from the top, since std::filesystem takes no extended path apart as meant.
  for (size_t at = root_length(path); at < path.size();) {
    const size_t end = std::min(path.find(L'\\', at), path.size());
    if (end > at) {
      const std::wstring level = path.substr(0, end);
      if (CreateDirectoryW(level.c_str(), nullptr)) {
        if (made) made->push_back(Path(level));
      } else {
        const DWORD error = GetLastError();
        // A folder that is there may still refuse creation, with either error.
        if ((error != ERROR_ALREADY_EXISTS && error != ERROR_ACCESS_DENIED) || !is_folder(level)) {
          return tl::unexpected(system_error(error));
        }
      }
    }
    at = end + 1;
  }
  // A device's name, a bare root or a drive that is not there gives nothing to create, and the
  // system may take one for a folder that is there: what counts is what is there now.
  const auto there = on_disk(path);
  if (!there) return tl::unexpected(there.error());
  if (!there->folder) return tl::unexpected(system_error(ERROR_DIRECTORY));
  return {};
}

void remove_made_folders(const std::vector<Path>& made) {
  for (auto level = made.rbegin(); level != made.rend(); ++level) {
    if (!RemoveDirectoryW(level->c_str())) return;
  }
}

bool path_exists(const Path& path) {
  return !path.empty() && !has_nul(path) &&
         GetFileAttributesW(system_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

OsResult<> remove_file(const Path& path) {
  if (has_nul(path)) return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (!DeleteFileW(system_path(path).c_str())) return tl::unexpected(last_error());
  return {};
}

OsResult<File> File::open(const Path& path, Mode mode) {
  // The system would stop at the NUL and open another file.
  if (has_nul(path)) return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  const auto [access, disposition] = open_flags(mode);
  SECURITY_ATTRIBUTES* attributes = nullptr;
  if (mode == Mode::CreatePrivate) {
    const auto made = private_file_security();
    if (!made) return tl::unexpected(made.error());
    attributes = *made;
  }
  const HANDLE handle = CreateFileW(system_path(path).c_str(), access, SHARE_ALL, attributes,
                                    disposition, FILE_ATTRIBUTE_NORMAL | IDENTIFY_ONLY, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return tl::unexpected(last_error());
  File file(reinterpret_cast<intptr_t>(handle));
  // NUL, CON, COM1 and pipes open as files do, and a read of a pipe or a console waits.
  if (GetFileType(handle) != FILE_TYPE_DISK) return tl::unexpected(FileRefusal::not_regular);
  return file;
}

OsResult<uint64_t> File::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(as_handle(handle_), &size)) return tl::unexpected(last_error());
  return static_cast<uint64_t>(size.QuadPart);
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
  const HANDLE file = as_handle(handle_);
  const WriteTurn turn(file);
  while (!bytes.empty()) {
    OVERLAPPED at_end{};
    at_end.Offset = 0xFFFFFFFF;
    at_end.OffsetHigh = 0xFFFFFFFF;
    DWORD written = 0;
    const auto size = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1U << 30));
    if (!WriteFile(file, bytes.data(), size, &written, &at_end)) {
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
