#include <windows.h>

#include <gmock/gmock.h>

#include "platform/file.h"
#include "platform/positional_file.h"
#include "platform/windows/long_path.h"
#include "support/temporary_home.h"

namespace zolt::platform {
namespace {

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
      {L"", L"", 0},
  };
  for (const auto& [given, system, root] : cases) {
    SCOPED_TRACE(to_text(given));
    EXPECT_EQ(to_text(system_path(given)), to_text(system));
    EXPECT_EQ(root_length(system), root);
  }
}

// Beyond MAX_PATH, which the system refuses in the ordinary form unless the host is marked as
// aware of long paths. Wine has no such limit, so under Wine this shows only that every call
// takes the extended form.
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
  EXPECT_EQ(regular_file_size(file).value(), 10U);
  EXPECT_FALSE(regular_file_size(folder)) << "a folder";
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

}  // namespace
}  // namespace zolt::platform
