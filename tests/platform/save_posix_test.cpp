#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "platform/save.h"
#include "support/synced_files.h"
#include "support/temporary_home.h"

namespace zolt::platform {
namespace {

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
  std::filesystem::permissions(file, std::filesystem::perms(0640));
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
  ASSERT_EQ(create_whole_file(folder / "audit.key", std::string(32, 'k')), true);
  EXPECT_TRUE(test::was_synced(folder / "audit.key"));
  EXPECT_TRUE(test::was_synced(folder));
  EXPECT_EQ(std::filesystem::status(folder / "audit.key").permissions(),
            std::filesystem::perms(0600));
}

// Only a new file that no living save holds is stale; another process may be saving the page.
TEST(Save, ANewFileThatASaveHoldsIsKept) {
  const Path folder = test::home() / "held";
  ASSERT_TRUE(create_folders(folder));
  const Path held = folder / temporaries::name_for("main.page", 42);
  ASSERT_TRUE(write_file(held, "another save's"));
  const int lock = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  ASSERT_TRUE(save_file(folder / "main.page", "one"));
  EXPECT_THAT(names_in(folder), testing::UnorderedElementsAre("main.page", held.filename()));
  ::close(lock);
  ASSERT_TRUE(save_file(folder / "main.page", "two"));
  EXPECT_THAT(names_in(folder), testing::ElementsAre("main.page"));
}

}  // namespace
}  // namespace zolt::platform
