/*
 * Tests what saving promises on POSIX systems: the file and its folder are synced, permissions and
 * links are kept, and no helper files stay behind. Waiting savers take turns through a lock on the
 * folder, which one test holds itself to force a refusal. The last test needs root, as it saves
 * from a child process under another account and reads the outcome from the exit code.
 */
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "platform/save.h"
#include "support/synced_files.h"
#include "support/temporary_home.h"

namespace zolt::platform {
namespace {

// Lists everything in the folder, so a temporary file left by a save shows up in the tests that
// compare names. The order is whatever the system gives.
std::vector<std::string> names_in(const Path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename());
  }
  return names;
}

TEST(Save, SyncsTheFileAndItsFolderAndKeepsPermissionsAndLinks) {
  const Path folder = test::home() / "pages";
  ASSERT_TRUE(create_folders(folder));
  const Path file = folder / "main.page";
  ASSERT_TRUE(write_file(file, "old"));
  // A mode that differs from the usual 0644 and from 0600 shows that the save carried it over and
  // did not just take a default.
  std::filesystem::permissions(file, std::filesystem::perms(0640));
  // The target is relative, so it is resolved from the link's own folder and not from the current
  // one.
  std::filesystem::create_symlink("main.page", folder / "link.page");

  ASSERT_TRUE(save_file(folder / "link.page", "new"));
  EXPECT_TRUE(std::filesystem::is_symlink(folder / "link.page")) << "the link stays";
  EXPECT_EQ(read_file(file).value(), "new");
  EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0640));
  EXPECT_TRUE(test::was_synced(file));
  EXPECT_TRUE(test::was_synced(folder)) << "the new name survives a crash";
  EXPECT_THAT(names_in(folder), testing::UnorderedElementsAre("main.page", "link.page"));
}

TEST(Save, AWholeFileIsSyncedWithItsFolder) {
  const Path folder = test::home() / "keys";
  ASSERT_TRUE(create_folders(folder));
  // Holds only if the result carries a value and that value is true; an error fails the
  // comparison.
  ASSERT_EQ(create_whole_file(folder / "audit.key", std::string(32, 'k')), true);
  EXPECT_TRUE(test::was_synced(folder / "audit.key"));
  EXPECT_TRUE(test::was_synced(folder));
  EXPECT_EQ(std::filesystem::status(folder / "audit.key").permissions(),
            std::filesystem::perms(0600));
}

// A save waits a bounded time for its turn behind another that holds the folder, and then says
// why it gave up; once the other is done, it saves.
TEST(Save, WaitsForItsTurnAndGivesUpInTime) {
  const Path folder = test::home() / "held";
  ASSERT_TRUE(create_folders(folder));
  const int lock = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  // An flock belongs to the opened description, not to the process, so this lock also blocks a
  // save made by the same process through its own open.
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const auto refused = save_file(folder / "main.page", "one", std::chrono::milliseconds(50));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FileRefusal::busy);
  EXPECT_EQ(os_error_text(refused.error()), "another save of the file did not end in time");
  ::close(lock);
  ASSERT_TRUE(save_file(folder / "main.page", "two", std::chrono::milliseconds(50)));
  // One name is left, so the refused save did not leave a file of its own either.
  EXPECT_THAT(names_in(folder), testing::ElementsAre("main.page"));
}

// A folder that another account may write in but not read: the rename is made, and the folder's
// sync that fails is told apart from a failed save.
TEST(Save, AFolderThatCannotBeSyncedIsReportedApart) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second account needs root";
  std::string name = (std::filesystem::temp_directory_path() / "zolt-sync-XXXXXX").native();
  ASSERT_NE(::mkdtemp(name.data()), nullptr);
  const Path folder = name;
  // 0733 lets others enter the folder and create names in it, but not open it for reading, which a
  // sync of the folder needs.
  ASSERT_EQ(::chmod(folder.c_str(), 0733), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    constexpr uid_t OTHER = 65534;
    // The order matters: once setuid has given up root, the groups can no longer be changed.
    if (::setgroups(0, nullptr) != 0 || ::setgid(OTHER) != 0 || ::setuid(OTHER) != 0) _exit(3);
    const auto saved = save_file(folder / "main.page", "new");
    // The exit code carries the result: 1 for a failed save, 2 for a save that reported something
    // else, 0 for the expected report. _exit keeps the child from running the exit handlers it
    // inherited from the test program.
    _exit(!saved ? 1 : saved->atomic && saved->folder_not_synced ? 0 : 2);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The file is read and the folder removed before the first check, because a failed assertion or
  // a skip leaves the test at once.
  const std::string left = read_file(folder / "main.page").value_or("");
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot change account";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(left, "new");
}

}  // namespace
}  // namespace zolt::platform
