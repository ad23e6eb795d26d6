#include "platform/save.h"

// windows.h first: the others build on its types.
#include "platform/windows/wide.h"

#include <xxhash.h>

#include <thread>
#include <vector>

#include "platform/windows/long_path.h"
#include "platform/windows/private_security.h"

namespace zolt::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::error_code system_error(DWORD code) {
  return {static_cast<int>(code), std::system_category()};
}

// A path from the host may name a pipe, whose server would otherwise be let act as this account.
constexpr DWORD IDENTIFY_ONLY = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A handle, closed on destruction.
class Handle {
 public:
  explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~Handle() { close(); }
  void close() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE));
  }
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

// A named mutex of this session, held from `take` until destruction. A holder that ended without
// letting go leaves it abandoned, which the next taker gets as its own.
class NamedTurn {
 public:
  NamedTurn() = default;
  NamedTurn(const NamedTurn&) = delete;
  NamedTurn& operator=(const NamedTurn&) = delete;
  ~NamedTurn() {
    if (held_) ReleaseMutex(mutex_);
    if (mutex_ != nullptr) CloseHandle(mutex_);
  }

  // False when another holder kept it until `deadline`, or the mutex cannot be had at all.
  OsResult<bool> take(const std::wstring& name, Clock::time_point deadline) {
    mutex_ = CreateMutexW(nullptr, FALSE, name.c_str());
    if (mutex_ == nullptr) return tl::unexpected(last_error());
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const DWORD waited =
        WaitForSingleObject(mutex_, static_cast<DWORD>(std::max<int64_t>(left.count(), 0)));
    if (waited == WAIT_FAILED) return tl::unexpected(last_error());
    held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    return held_;
  }

 private:
  HANDLE mutex_ = nullptr;
  bool held_ = false;
};

// The name of the named mutex "Local\zolt.<kind>.<hash>" of `key`, letters folded to capitals as
// the file system compares them.
std::wstring turn_name(const std::wstring& key, const wchar_t* kind) {
  std::wstring folded(key.size(), L'\0');
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, key.data(),
                    static_cast<int>(key.size()), folded.data(), static_cast<int>(folded.size()),
                    nullptr, nullptr, 0) == 0) {
    folded = key;
  }
  const uint64_t hash = XXH64(folded.data(), folded.size() * sizeof(wchar_t), 0);
  wchar_t digits[17] = {};
  for (int at = 15; at >= 0; --at) digits[15 - at] = L"0123456789abcdef"[(hash >> (4 * at)) & 15];
  return std::wstring(L"Local\\zolt.") + kind + L"." + digits;
}

// The identity of an object on a disk: its volume and its index there.
std::wstring identity_of(const BY_HANDLE_FILE_INFORMATION& information) {
  return std::to_wstring(information.dwVolumeSerialNumber) + L"-" +
         std::to_wstring(information.nFileIndexHigh) + L"-" +
         std::to_wstring(information.nFileIndexLow);
}

OsResult<> take_by(NamedTurn& turn, const std::wstring& name, Clock::time_point deadline) {
  const auto taken = turn.take(name, deadline);
  if (!taken) return tl::unexpected(taken.error());
  if (!*taken) return tl::unexpected(FileRefusal::busy);
  return {};
}

bool remove_through(HANDLE file) {
  FILE_DISPOSITION_INFO removed{};
  removed.DeleteFile = TRUE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &removed, sizeof removed);
}

// Moves the open file to `to` without replacing anything there.
bool move_through(HANDLE file, const std::wstring& to) {
  std::vector<std::byte> buffer(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t));
  auto* const rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  std::copy(to.begin(), to.end(), rename->FileName);
  return SetFileInformationByHandle(file, FileRenameInfo, rename,
                                    static_cast<DWORD>(buffer.size()));
}

// The file that a save of `path` writes: the one that a symbolic link there leads to, or the path
// itself when nothing is there, it is no link, or the link leads nowhere (written in place, which
// creates the file that it names).
std::wstring followed(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return path;
  }
  const Handle handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | IDENTIFY_ONLY,
                                  nullptr));
  if (!handle) return path;
  std::wstring final(GetFinalPathNameByHandleW(handle.get(), nullptr, 0, FILE_NAME_NORMALIZED),
                     L'\0');
  const DWORD length = GetFinalPathNameByHandleW(
      handle.get(), final.data(), static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
  if (length == 0 || length >= final.size()) return path;
  final.resize(length);
  return final;
}

// What is at the target, asked of the object itself.
struct Found {
  bool exists = false;
  bool replaceable = false;  // one name, and no link of its own
};
OsResult<Found> examine(const std::wstring& target) {
  const Handle handle(CreateFileW(target.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | IDENTIFY_ONLY,
                                  nullptr));
  if (!handle) {
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesW(target.c_str());
    // A link that leads nowhere: written in place, through the link, which creates its file.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      return Found{true, false};
    }
    if (error == ERROR_FILE_NOT_FOUND) return Found{};
    return tl::unexpected(system_error(error));
  }
  // A pipe, a console or another device.
  if (GetFileType(handle.get()) != FILE_TYPE_DISK) return tl::unexpected(FileRefusal::not_regular);
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(handle.get(), &information)) return tl::unexpected(last_error());
  if (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    return tl::unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  const bool linked = (GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return Found{true, information.nNumberOfLinks == 1 && !linked};
}

// The folder part of an extended path and its last name.
std::pair<std::wstring, std::wstring> split(const std::wstring& path) {
  const size_t cut = path.find_last_of(L'\\');
  if (cut == std::wstring::npos) return {L".", path};
  return {path.substr(0, cut), path.substr(cut + 1)};
}

// The name that the folder holds for `name`: an 8.3 name gives the long one, and other letters
// those of the file that is there. A name that no file has is its own.
std::wstring long_name(const std::wstring& folder, const std::wstring& name) {
  // The search takes these as wildcards, and no file's name holds them.
  if (name.find_first_of(L"*?<>\"") != std::wstring::npos) return name;
  const std::wstring path = folder + L"\\" + name;
  WIN32_FIND_DATAW found{};
  const HANDLE search =
      FindFirstFileExW(path.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return name;
  FindClose(search);
  return found.cFileName;
}

// The folder's identity on its volume, or its path where it has none.
std::wstring folder_key(const std::wstring& folder) {
  const Handle handle(CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | IDENTIFY_ONLY,
                                  nullptr));
  BY_HANDLE_FILE_INFORMATION information{};
  if (!handle || GetFileType(handle.get()) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(handle.get(), &information)) {
    return folder;
  }
  return identity_of(information);
}

// The page that a save of `target` (a path in the system's form, its link followed) writes, one
// for every name of it: an 8.3 name, a folder reached through a junction or a link, other letters.
struct Page {
  std::wstring folder;  // as `target` names it, for the calls
  std::wstring given;   // the last name of `target`
  std::wstring name;    // the name that the folder holds, the long one
  // The turn of the page's saves, of the folder's identity and the long name.
  std::wstring turn;
  // The turn of the folder's names, held for each look at what a name means and for each change
  // of a name (a replace leaves the page's name free for a moment), so that a look-up by an 8.3
  // name never falls into another save's replace and takes the name for that of no file.
  std::wstring names;
};

OsResult<Page> page_of(const std::wstring& target, Clock::time_point deadline) {
  auto [folder, given] = split(target);
  const std::wstring key = folder_key(folder);
  std::wstring names = turn_name(key, L"names");
  std::wstring name;
  {
    NamedTurn turn;
    if (auto taken = take_by(turn, names, deadline); !taken) return tl::unexpected(taken.error());
    name = long_name(folder, given);
  }
  std::wstring turn = turn_name(key + L"\\" + name, L"save");
  return Page{std::move(folder), std::move(given), std::move(name), std::move(turn),
              std::move(names)};
}

// What a look at the new file's name found there.
enum class Beside { Cleared, Held, Foreign };

// Removes what a killed save left at the new file's name: a plain file of one name that nothing
// has open. A living saver holds its new file open until its move, and this open shares nothing,
// so a living save's file is never removed.
Beside clear_stale(const std::wstring& temporary) {
  const Handle file(CreateFileW(temporary.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | IDENTIFY_ONLY,
                                nullptr));
  if (!file) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return Beside::Cleared;
    return error == ERROR_SHARING_VIOLATION ? Beside::Held : Beside::Foreign;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileType(file.get()) == FILE_TYPE_DISK &&
      GetFileInformationByHandle(file.get(), &information) && information.nNumberOfLinks == 1 &&
      (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
          0 &&
      remove_through(file.get())) {
    return Beside::Cleared;
  }
  return Beside::Foreign;
}

struct Temporary {
  std::wstring path;
  Handle file;
};

// The new file at its one name beside `name` in `folder`, open for writing and for its own move.
// What a killed save left there is removed; a living save's file is waited for until `deadline`.
OsResult<Temporary> make_temporary(const std::wstring& folder, const std::wstring& name,
                                   SECURITY_ATTRIBUTES* security, Clock::time_point deadline) {
  Temporary made{folder + L"\\" + temporaries::name_for(name), Handle()};
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    made.file =
        Handle(CreateFileW(made.path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, SHARE_ALL,
                           security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | IDENTIFY_ONLY, nullptr));
    if (made.file) return made;
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      return tl::unexpected(system_error(error));
    }
    switch (clear_stale(made.path)) {
      case Beside::Cleared: continue;
      case Beside::Foreign: return tl::unexpected(system_error(ERROR_FILE_EXISTS));
      case Beside::Held: break;
    }
    if (Clock::now() >= deadline) return tl::unexpected(FileRefusal::busy);
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(2000));
  }
}

OsResult<> fill(HANDLE file, std::string_view bytes) {
  if (auto written = write_all(file, bytes); !written) return written;
  if (!FlushFileBuffers(file)) return tl::unexpected(last_error());
  return {};
}

// Creates the file, or empties it, and writes it, as a plain write would: the last resort where a
// move would lose what the file was, or is refused. It holds the turn of the file itself, found
// by its volume and index, so that two saves in place never mix, whichever name each went by.
OsResult<> write_in_place(const std::wstring& target, std::string_view bytes,
                          Clock::time_point deadline) {
  const Handle file(CreateFileW(target.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | IDENTIFY_ONLY, nullptr));
  if (!file) return tl::unexpected(last_error());
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return tl::unexpected(FileRefusal::not_regular);
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file.get(), &information)) return tl::unexpected(last_error());
  NamedTurn turn;
  if (auto taken = take_by(turn, turn_name(identity_of(information), L"page"), deadline); !taken) {
    return taken;
  }
  if (!SetEndOfFile(file.get())) return tl::unexpected(last_error());
  return fill(file.get(), bytes);
}

enum class Step { Done, InPlace, Again };

OsResult<Step> replace(const Page& page, std::string_view bytes, bool exists,
                       Clock::time_point deadline) {
  const std::wstring target = page.folder + L"\\" + page.name;
  auto temporary = make_temporary(page.folder, page.name, nullptr, deadline);
  if (!temporary) {
    if (temporary.error() == FileRefusal::busy) return tl::unexpected(temporary.error());
    // A folder that lets no file be made, a name the file system takes shorter than this one
    // (which Wine, on a host that counts bytes of UTF-8, reports as a file not found), or
    // something at the new file's name that is not the library's.
    const auto refused = static_cast<DWORD>(temporary.error().value());
    if (refused == ERROR_ACCESS_DENIED || refused == ERROR_FILENAME_EXCED_RANGE ||
        refused == ERROR_INVALID_NAME || refused == ERROR_FILE_NOT_FOUND ||
        refused == ERROR_FILE_EXISTS || refused == ERROR_PATH_NOT_FOUND) {
      return Step::InPlace;
    }
    return tl::unexpected(temporary.error());
  }
  if (auto filled = fill(temporary->file.get(), bytes); !filled) {
    remove_through(temporary->file.get());
    return tl::unexpected(filled.error());
  }
  NamedTurn names;
  if (auto taken = take_by(names, page.names, deadline); !taken) {
    remove_through(temporary->file.get());
    return tl::unexpected(taken.error());
  }
  // Another program may have made, removed or renamed a file meanwhile, which changes what the
  // host's name means.
  if (long_name(page.folder, page.given) != page.name) {
    remove_through(temporary->file.get());
    return Step::Again;
  }
  if (!exists) {
    if (move_through(temporary->file.get(), target)) return Step::Done;
    const DWORD error = GetLastError();
    remove_through(temporary->file.get());
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? Step::Again
                                                                       : Step::InPlace;
  }
  // The replace keeps the old file's access list, attributes and streams, and works while the
  // library's own readers, which share deletion, have it open. It refuses a new file that any
  // handle holds open, so the new file is closed just before; the cleanup of killed saves' files
  // runs only within the turn that this save holds, so none takes it meanwhile.
  temporary->file.close();
  if (ReplaceFileW(target.c_str(), temporary->path.c_str(), nullptr,
                   REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
    return Step::Done;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT || error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
    // The old file is gone already, and the new one is the only whole copy: it goes into place.
    if (MoveFileExW(temporary->path.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
      return Step::Done;
    }
    return tl::unexpected(last_error());
  }
  DeleteFileW(temporary->path.c_str());
  return Step::InPlace;
}

}  // namespace

OsResult<Saved> save_file(const Path& path, std::string_view bytes,
                          std::chrono::milliseconds turn_wait) {
  if (path.native().find(L'\0') != std::wstring::npos) {
    return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  if (path.empty()) return tl::unexpected(system_error(ERROR_PATH_NOT_FOUND));
  const auto deadline = Clock::now() + turn_wait;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::wstring given = followed(system_path(path));
    if (split(given).second.empty()) {
      return tl::unexpected(std::make_error_code(std::errc::is_a_directory));
    }
    const auto page = page_of(given, deadline);
    if (!page) return tl::unexpected(page.error());
    NamedTurn turn;
    if (auto taken = take_by(turn, page->turn, deadline); !taken) {
      return tl::unexpected(taken.error());
    }
    const std::wstring target = page->folder + L"\\" + page->name;
    const auto found = examine(target);
    if (!found) return tl::unexpected(found.error());
    auto step = found->exists && !found->replaceable
                    ? OsResult<Step>(Step::InPlace)
                    : replace(*page, bytes, found->exists, deadline);
    if (!step) return tl::unexpected(step.error());
    if (*step == Step::Again) continue;
    if (*step == Step::InPlace) {
      if (auto written = write_in_place(target, bytes, deadline); !written) {
        return tl::unexpected(written.error());
      }
      return Saved{false, {}};
    }
    // The file system's journal keeps the names; there is no folder to sync.
    return Saved{true, {}};
  }
  return tl::unexpected(system_error(ERROR_SHARING_VIOLATION));
}

OsResult<bool> create_whole_file(const Path& path, std::string_view bytes) {
  if (path.native().find(L'\0') != std::wstring::npos || !path.has_filename()) {
    return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  const auto security = private_file_security();
  if (!security) return tl::unexpected(security.error());
  const std::wstring target = system_path(path);
  const auto [folder, name] = split(target);
  auto temporary = make_temporary(folder, name, *security, Clock::now() + SAVE_TURN_WAIT);
  if (!temporary) return tl::unexpected(temporary.error());
  if (auto filled = fill(temporary->file.get(), bytes); !filled) {
    remove_through(temporary->file.get());
    return tl::unexpected(filled.error());
  }
  if (move_through(temporary->file.get(), target)) return true;
  const DWORD error = GetLastError();
  remove_through(temporary->file.get());
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return false;
  return tl::unexpected(system_error(error));
}

}  // namespace zolt::platform
