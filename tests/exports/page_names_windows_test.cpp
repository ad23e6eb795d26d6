// Saves of one page by two of its names at once: its long name, and its 8.3 name or a path through
// a linked folder. Every name shares the page's turn and its one new file, so each save succeeds,
// a reader sees only whole pages, and nothing is left beside the page.
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "platform/file.h"
#include "support/host_log.h"
#include "support/temporary_home.h"
#include "zoltiolib.h"

namespace zolt {
namespace {

using platform::read_file;
using platform::to_text;

bool under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The identity of what `path` names, or nothing where it cannot be opened.
std::optional<std::tuple<DWORD, DWORD, DWORD>> identity(const Path& path) {
  const HANDLE file =
      CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION information{};
  const bool known = GetFileInformationByHandle(file, &information);
  CloseHandle(file);
  if (!known) return std::nullopt;
  return std::tuple(information.dwVolumeSerialNumber, information.nFileIndexHigh,
                    information.nFileIndexLow);
}

// The 8.3 form of every name of `path`, or nothing where the volume makes no such names.
std::optional<Path> short_path(const Path& path) {
  std::wstring made(GetShortPathNameW(path.c_str(), nullptr, 0), L'\0');
  const DWORD length =
      GetShortPathNameW(path.c_str(), made.data(), static_cast<DWORD>(made.size()));
  if (length == 0 || length >= made.size()) return std::nullopt;
  made.resize(length);
  if (made == path.native()) return std::nullopt;
  return Path(made);
}

// A junction at `link` to the folder `target`.
bool make_junction(const Path& link, const Path& target) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  const HANDLE folder =
      CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return false;
  const std::wstring substitute = L"\\??\\" + target.native();
  const std::wstring& shown = target.native();
  // The mount point's header, then both names, each ended by a NUL.
  constexpr size_t HEADER = 8;
  constexpr size_t NAMES_AT = 8;
  const size_t names = (substitute.size() + 1 + shown.size() + 1) * sizeof(wchar_t);
  std::vector<std::byte> buffer(HEADER + NAMES_AT + names);
  const auto put16 = [&](size_t at, size_t value) {
    const auto word = static_cast<uint16_t>(value);
    std::memcpy(&buffer[at], &word, sizeof word);
  };
  const uint32_t tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(&buffer[0], &tag, sizeof tag);
  put16(4, NAMES_AT + names);
  put16(8, 0);
  put16(10, substitute.size() * sizeof(wchar_t));
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));
  put16(14, shown.size() * sizeof(wchar_t));
  std::memcpy(&buffer[16], substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(&buffer[16 + (substitute.size() + 1) * sizeof(wchar_t)], shown.c_str(),
              (shown.size() + 1) * sizeof(wchar_t));
  DWORD returned = 0;
  const bool made =
      DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, buffer.data(),
                      static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
  CloseHandle(folder);
  if (!made) RemoveDirectoryW(link.c_str());
  return made;
}

// Another path to the folder `folder`, through a link: a junction beside it, or, where junctions
// cannot be made (Wine), the host system's path of it on Wine's drive of the whole file system,
// which leads through the link of the prefix's drive C.
std::optional<Path> linked_folder(const Path& folder) {
  const Path junction = folder.parent_path() / "junction";
  if (make_junction(junction, folder)) return junction;
  using UnixName = char*(CDECL*)(const wchar_t*);
  const auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unix_name == nullptr) return std::nullopt;
  char* const name = unix_name(folder.c_str());
  if (name == nullptr) return std::nullopt;
  std::wstring linked = L"Z:" + platform::to_path(name).native();
  HeapFree(GetProcessHeap(), 0, name);
  std::ranges::replace(linked, L'/', L'\\');
  return Path(linked);
}

// The text that `saver` writes in `round`: a line that names them, then filler of a length of its
// own, so that a reader can tell a whole page from a part or a mix.
std::string text_of(int saver, int round) {
  const std::string head = std::to_string(saver) + " " + std::to_string(round) + "\n";
  const size_t filler = 100000 + static_cast<size_t>((saver * 7919 + round * 104729) % 100000);
  return head + std::string(filler, static_cast<char>('a' + saver)) + "\nend\n";
}

bool is_whole(const std::string& page) {
  int saver = -1;
  int round = -1;
  if (std::sscanf(page.c_str(), "%d %d\n", &saver, &round) != 2 || saver < 0 || saver > 1 ||
      round < 0) {
    return false;
  }
  return page == text_of(saver, round);
}

struct Name {
  const char* what;
  // The second name of the page `page` in the folder `folder`.
  std::function<std::optional<Path>(const Path& folder, const Path& page)> of;
};

const Name NAMES[] = {
    {"its 8.3 name",
     [](const Path& folder, const Path& page) -> std::optional<Path> {
       const auto made = short_path(page);
       if (!made || made->filename() == page.filename()) return std::nullopt;
       return folder / made->filename();
     }},
    {"its 8.3 path", [](const Path&, const Path& page) { return short_path(page); }},
    {"a path through a linked folder",
     [](const Path& folder, const Path& page) -> std::optional<Path> {
       const auto linked = linked_folder(folder);
       if (!linked) return std::nullopt;
       return *linked / page.filename();
     }},
};

constexpr int ROUNDS = 150;

TEST(PageNames, SavesByTwoNamesOfOnePageAllSucceedTearNothingAndLeaveNothing) {
  test::capture_log();
  test::LOG_LINES->take();
  int raced = 0;
  for (size_t which = 0; which < std::size(NAMES); ++which) {
    SCOPED_TRACE(NAMES[which].what);
    const Path folder = test::home() / ("case " + std::to_string(which)) / "a long folder name";
    const Path page = folder / "a long page name.text";
    ASSERT_EQ(DocumentSavePageFile(text_of(0, 0).c_str(), to_text(page).c_str()), 1);
    const auto other = NAMES[which].of(folder, page);
    if (!other) {
      // Windows may make no 8.3 names on a volume; Wine makes them and follows the links below.
      EXPECT_FALSE(under_wine());
      continue;
    }
    ASSERT_NE(other->native(), page.native());
    ASSERT_EQ(identity(*other), identity(page)) << to_text(*other) << " leads to the page";
    ++raced;

    const std::string names[] = {to_text(page), to_text(*other)};
    std::atomic<int> saving = 2;
    std::atomic<int> failed = 0;
    const auto saver = [&](int by) {
      for (int round = 0; round < ROUNDS; ++round) {
        if (DocumentSavePageFile(text_of(by, round).c_str(), names[by].c_str()) != 1) ++failed;
      }
      --saving;
    };
    std::thread one(saver, 0);
    std::thread two(saver, 1);
    int reads = 0;
    int torn = 0;
    while (saving > 0) {
      const auto read = read_file(page);
      ++reads;
      if (read && !is_whole(*read)) ++torn;
    }
    one.join();
    two.join();
    EXPECT_EQ(failed, 0) << "of " << 2 * ROUNDS << " saves";
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_TRUE(is_whole(read_file(page).value_or("unread"))) << "the page at the end";
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      left.push_back(to_text(entry.path().filename()));
    }
    EXPECT_THAT(left, testing::ElementsAre("a long page name.text"))
        << "no new file is left beside the page";
    EXPECT_THAT(test::LOG_LINES->take(), testing::IsEmpty());
  }
  EXPECT_GT(raced, 0) << "no second name of a page could be made";
}

}  // namespace
}  // namespace zolt
