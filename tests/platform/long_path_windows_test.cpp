#include <windows.h>

#include <gmock/gmock.h>

#include "platform/file.h"
#include "platform/positional_file.h"
#include "platform/windows/long_path.h"
#include "support/temporary_home.h"

namespace zolt::platform {
namespace {

bool under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::wstring current_folder() {
  std::wstring folder(GetCurrentDirectoryW(0, nullptr), L'\0');
  folder.resize(GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));
  return folder;
}

TEST(LongPaths, AbsolutePathsTakeTheExtendedForm) {
  const std::wstring here = current_folder();
  ASSERT_GE(here.size(), 3U);
  const std::wstring drive = here.substr(0, 2);
  const struct {
    std::wstring given;
    std::wstring system;
    size_t root;  // of `system`
  } cases[] = {
      {LR"(C:\logs\app.log)", LR"(\\?\C:\logs\app.log)", 7},
      {L"c:/logs//flows/./a/../b", LR"(\\?\c:\logs\flows\b)", 7},
      {LR"(C:\logs\trailing. )", LR"(\\?\C:\logs\trailing)", 7},
      {LR"(\\server\share\zolt\x.db)", LR"(\\?\UNC\server\share\zolt\x.db)", 21},
      {L"//server/share/a", LR"(\\?\UNC\server\share\a)", 21},
      {L"logs\\app.log", LR"(\\?\)" + here + LR"(\logs\app.log)", 7},
      {L"./a/b", LR"(\\?\)" + here + LR"(\a\b)", 7},
      {LR"(\root\a)", LR"(\\?\)" + drive + LR"(\root\a)", 7},
      // The system's own forms stay as they are: no turning of "/" and no ".." resolved.
      {LR"(\\?\C:\a/b\..\c)", LR"(\\?\C:\a/b\..\c)", 7},
      {LR"(\\?\UNC\server\share\a)", LR"(\\?\UNC\server\share\a)", 21},
      {LR"(\\.\pipe\zolt.app.pipe)", LR"(\\.\pipe\zolt.app.pipe)", 9},
      {LR"(\\.\COM1)", LR"(\\.\COM1)", 8},
      {LR"(\??\C:\a\..\b)", LR"(\??\C:\a\..\b)", 7},
      // Relative to the drive's own current folder, which is its root unless it is this one's.
      {L"C:foo", LR"(\\?\)" + (drive == L"C:" ? here : std::wstring(L"C:")) + LR"(\foo)", 7},
      {LR"(C:\..\..\a)", LR"(\\?\C:\a)", 7},
      // A device's name as the last part names the device, as the system reads it.
      {LR"(C:\logs\NUL)", LR"(\\.\NUL)", 7},
      {L"", L"", 0},
  };
  for (const auto& [given, system, root] : cases) {
    SCOPED_TRACE(to_text(given));
    EXPECT_EQ(to_text(system_path(given)), to_text(system));
    EXPECT_EQ(root_length(system), root);
  }
}

// Beyond MAX_PATH, which the system refuses in the ordinary form unless the host is marked as
// aware of long paths. Wine has no such limit, so under Wine this shows only that the calls work
// on such paths, not that they take the extended form.
TEST(LongPaths, FoldersAndFilesPastTheOldLimitWork) {
  Path folder = test::home();
  for (int level = 0; level < 6; ++level)
    folder /= std::wstring(60, static_cast<wchar_t>('a' + level));
  ASSERT_GT(folder.native().size(), 300U);
  ASSERT_TRUE(create_folders(folder));
  ASSERT_TRUE(create_folders(folder)) << "an existing folder is no failure";
  EXPECT_TRUE(path_exists(folder));

  const Path file = folder / "flow.log";
  ASSERT_TRUE(write_file(file, "line\n", File::Mode::Append));
  ASSERT_TRUE(write_file(file, "line\n", File::Mode::Append));
  EXPECT_EQ(read_file(file).value(), "line\nline\n");
  EXPECT_EQ(File::open(file, File::Mode::Read)->size().value(), 10U);
  EXPECT_FALSE(File::open(folder, File::Mode::Read)) << "a folder";
  auto store = PositionalFile::open(folder / "store.db");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->write_at(0, "page").value(), 4U);

  ASSERT_TRUE(write_file(folder / "plain", ""));
  EXPECT_FALSE(create_folders(folder / "plain" / "below")) << "a file is in the way";
  EXPECT_FALSE(path_exists(folder / "missing"));
  ASSERT_TRUE(remove_file(folder / "plain"));
  EXPECT_FALSE(path_exists(folder / "plain"));
  EXPECT_FALSE(remove_file(folder / "plain")) << "it has gone";
}

// What a path names is asked of the opened handle: a link is followed, and a pipe or a device is
// no file whatever form its name takes, in any mode.
TEST(Opening, GivesFilesOnADiskOnly) {
  const Path file = test::home() / "document.docx";
  ASSERT_TRUE(write_file(file, "twelve bytes"));
  const auto opened = File::open(file, File::Mode::Read);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->size().value(), 12U);
  EXPECT_FALSE(File::open(test::home(), File::Mode::Read)) << "a folder";
  EXPECT_FALSE(File::open(test::home() / "missing.docx", File::Mode::Read));

  const std::wstring name = L"zolt.test.open." + std::to_wstring(GetCurrentProcessId());
  const std::wstring devices[] = {
      LR"(\\.\pipe\)" + name, LR"(\\?\pipe\)" + name,          L"NUL", L"CON",
      LR"(\\.\NUL)",          (test::home() / "NUL").native(), L"COM1"};
  for (const std::wstring& device : devices) {
    for (const auto mode : {File::Mode::Read, File::Mode::Append}) {
      SCOPED_TRACE(to_text(device) + (mode == File::Mode::Read ? " read" : " append"));
      // A listening end of its own for each open, which then connects.
      const HANDLE server = CreateNamedPipeW((LR"(\\.\pipe\)" + name).c_str(), PIPE_ACCESS_DUPLEX,
                                             PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                                             4096, 4096, 0, nullptr);
      ASSERT_NE(server, INVALID_HANDLE_VALUE);
      const auto refused = File::open(device, mode);
      CloseHandle(server);
      ASSERT_FALSE(refused);
      // COM1 opens only where the machine has such a port, and CON where the process has a
      // console; otherwise the open fails by itself.
      if ((device == L"COM1" || device == L"CON") && refused.error() != FileRefusal::not_regular) {
        continue;
      }
      EXPECT_EQ(refused.error(), FileRefusal::not_regular) << refused.error().message();
    }
  }
}

// The system itself does not follow a link when it is asked for a path's attributes.
TEST(Opening, ALinkGivesItsFile) {
  if (under_wine()) GTEST_SKIP() << "Wine's symbolic links lead nowhere that it can open";
  const Path file = test::home() / "document.docx";
  ASSERT_TRUE(write_file(file, "twelve bytes"));
  const Path link = test::home() / "linked.docx";
  ASSERT_TRUE(CreateSymbolicLinkW(link.c_str(), system_path(file).c_str(),
                                  SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
      << GetLastError();
  const auto linked = File::open(link, File::Mode::Read);
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(linked->size().value(), 12U);
}

// Nothing can be created at a device's name, a root or a drive that is not there, and what was
// not created is a failure, not a folder that the next write misses.
TEST(Folders, AreCreatedOrFail) {
  const Path flows = test::home() / "flows";
  ASSERT_TRUE(create_folders(flows));
  for (const Path& folder : {flows / "CONIN$", flows / "NUL", Path(LR"(Q:\)"), Path(LR"(\\.\pipe)"),
                             Path(LR"(\\.\pipe\)")}) {
    SCOPED_TRACE(to_text(folder));
    EXPECT_FALSE(create_folders(folder));
  }
  EXPECT_TRUE(create_folders(Path(L"C:\\"))) << "a root that is there";
}

}  // namespace
}  // namespace zolt::platform
