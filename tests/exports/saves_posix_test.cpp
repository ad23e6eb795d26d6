// What a page save does with each odd thing at its path, and what a kill in its middle leaves.
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <iostream>

#include <gmock/gmock.h>

#include "platform/file.h"
#include "support/host_log.h"
#include "support/killed_writes.h"
#include "support/temporary_home.h"
#include "zoltiolib.h"

namespace zolt {
namespace {

using platform::read_file;
using platform::to_text;
using testing::ElementsAre;
using testing::UnorderedElementsAreArray;

std::vector<std::string> names_in(const Path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename());
  }
  return names;
}

struct stat status_of(const Path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

int32_t save(const std::string& content, const Path& path) {
  return DocumentSavePageFile(content.c_str(), to_text(path).c_str());
}

// A folder that every account may search, for the saves run as another account.
class OpenFolder {
 public:
  OpenFolder() {
    std::string name = (std::filesystem::temp_directory_path() / "zolt-saves-XXXXXX").native();
    folder_ = ::mkdtemp(name.data());
    ::chmod(folder_.c_str(), 0755);
  }
  ~OpenFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  const Path& path() const { return folder_; }

 private:
  Path folder_;
};

constexpr uid_t OTHER = 65534;  // the unprivileged account
constexpr uid_t THIRD = 65533;  // an account that owns a file there
constexpr int NOT_RUN = 100;

// What `work` returns, run by account OTHER in a child process.
int run_as_other(const std::function<int()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(OTHER) != 0 || ::setuid(OTHER) != 0) {
      ::_exit(NOT_RUN);
    }
    ::_exit(work());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -99;
}

// The export's result, called by account OTHER in a child process.
int32_t save_as_other(const std::string& content, const Path& path) {
  const int status = run_as_other([&] { return save(content, path) + 1; });
  return status == -99 ? status : status - 1;
}

class Saves : public testing::Test {
 protected:
  Saves() { test::capture_log(); }
  const Path folder_ = test::home() / "pages";
  void SetUp() override { ASSERT_TRUE(platform::create_folders(folder_)); }
};

TEST_F(Saves, NodesThatAreNoRegularFileAreRefusedUntouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "device nodes need root";
  const Path device = folder_ / "device.page";
  ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
  const Path pipe = folder_ / "pipe.page";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::filesystem::create_symlink("device.page", folder_ / "to-device.page");

  for (const Path& path : {device, pipe, folder_ / "to-device.page"}) {
    test::LOG_LINES->take();
    EXPECT_EQ(save("x", path), -1) << path;
    // As a read of the same path is refused.
    EXPECT_THAT(test::LOG_LINES->take(),
                ElementsAre("ERROR DocumentSavePageFile error: not a regular file"))
        << path;
  }
  EXPECT_TRUE(S_ISCHR(status_of(device).st_mode));
  EXPECT_EQ(status_of(device).st_rdev, ::makedev(1, 3));
  EXPECT_TRUE(S_ISFIFO(status_of(pipe).st_mode));
  EXPECT_TRUE(S_ISLNK(status_of(folder_ / "to-device.page").st_mode));
  EXPECT_THAT(names_in(folder_),
              UnorderedElementsAreArray({"device.page", "pipe.page", "to-device.page"}));
}

TEST_F(Saves, LinksAreFollowedAndStay) {
  ASSERT_TRUE(platform::write_file(folder_ / "main.page", "old"));
  std::filesystem::create_symlink("main.page", folder_ / "link.page");
  std::filesystem::create_symlink("later/new.page", folder_ / "ahead.page");
  ASSERT_TRUE(platform::create_folders(folder_ / "later"));
  std::filesystem::create_hard_link(folder_ / "main.page", folder_ / "second-name.page");

  EXPECT_EQ(save("through the link", folder_ / "link.page"), 1);
  EXPECT_TRUE(S_ISLNK(status_of(folder_ / "link.page").st_mode));
  EXPECT_EQ(read_file(folder_ / "second-name.page").value(), "through the link")
      << "both names still name one file";
  EXPECT_EQ(status_of(folder_ / "main.page").st_nlink, 2U);

  EXPECT_EQ(save("ahead", folder_ / "ahead.page"), 1);
  EXPECT_TRUE(S_ISLNK(status_of(folder_ / "ahead.page").st_mode));
  EXPECT_EQ(read_file(folder_ / "later" / "new.page").value(), "ahead");
}

TEST_F(Saves, KeepOwnerModeAndExtendedAttributes) {
  const Path page = folder_ / "main.page";
  ASSERT_TRUE(platform::write_file(page, "old"));
  ASSERT_EQ(::chmod(page.c_str(), 0604), 0);
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(::chown(page.c_str(), OTHER, OTHER), 0);
  }
  const bool noted = ::setxattr(page.c_str(), "user.note", "kept", 4, 0) == 0;

  EXPECT_EQ(save("new", page), 1);
  EXPECT_EQ(read_file(page).value(), "new");
  const auto after = status_of(page);
  EXPECT_EQ(after.st_mode & 07777, 0604U);
  if (as_root) {
    EXPECT_EQ(after.st_uid, OTHER) << "its owner can still read it";
  }
  if (noted) {
    char value[8] = {};
    EXPECT_EQ(::getxattr(page.c_str(), "user.note", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
  }
  EXPECT_THAT(names_in(folder_), ElementsAre("main.page"));
}

// What a plain write keeps of a page and its place, an atomic save keeps too.
TEST_F(Saves, KeepWhatAPlainWriteKeeps) {
  if (::geteuid() != 0) GTEST_SKIP() << "another group needs root";
  constexpr gid_t GROUP = 4242;
  struct Case {
    const char* name;
    // Makes the folder unusual once the page is there; false when the system cannot.
    std::function<bool(const Path& folder, const Path& page)> prepare;
    std::function<void(const Path& page)> check;
  };
  const Case cases[] = {
      {"a set-group-ID folder",
       [](const Path& folder, const Path& page) {
         return ::chown(folder.c_str(), 0, GROUP) == 0 && ::chmod(folder.c_str(), 02775) == 0 &&
                ::chown(page.c_str(), 0, 0) == 0;
       },
       [](const Path& page) {
         EXPECT_EQ(status_of(page).st_gid, 0U) << "not the folder's group";
         EXPECT_EQ(status_of(page).st_mode & 07777, 0640U);
       }},
      {"a default access list made after the page",
       [](const Path& folder, const Path&) {
         struct Entry {
           uint16_t tag, permissions;
           uint32_t id;
         };
         const uint32_t version = 2;
         const Entry entries[] = {
             {0x01, 7, ~0U}, {0x02, 4, GROUP}, {0x04, 5, ~0U}, {0x10, 7, ~0U}, {0x20, 0, ~0U}};
         std::string list(reinterpret_cast<const char*>(&version), sizeof version);
         list.append(reinterpret_cast<const char*>(entries), sizeof entries);
         return ::setxattr(folder.c_str(), "system.posix_acl_default", list.data(), list.size(),
                           0) == 0;
       },
       [](const Path& page) {
         EXPECT_LT(::getxattr(page.c_str(), "system.posix_acl_access", nullptr, 0), 0)
             << "no access list where the page had none";
         EXPECT_EQ(status_of(page).st_mode & 07777, 0640U);
       }},
      {"a file flag",
       [](const Path&, const Path& page) {
         const int file = ::open(page.c_str(), O_RDONLY | O_CLOEXEC);
         int flags = FS_NODUMP_FL;
         const bool set = ::ioctl(file, FS_IOC_SETFLAGS, &flags) == 0;
         ::close(file);
         return set;
       },
       [](const Path& page) {
         const int file = ::open(page.c_str(), O_RDONLY | O_CLOEXEC);
         int flags = 0;
         EXPECT_EQ(::ioctl(file, FS_IOC_GETFLAGS, &flags), 0);
         ::close(file);
         EXPECT_NE(flags & FS_NODUMP_FL, 0) << "chattr +d stays";
       }},
  };
  for (const auto& [name, prepare, check] : cases) {
    const Path folder = folder_ / name;
    const Path page = folder / "main.page";
    ASSERT_TRUE(platform::create_folders(folder));
    ASSERT_TRUE(platform::write_file(page, "old"));
    ASSERT_EQ(::chmod(page.c_str(), 0640), 0);
    if (!prepare(folder, page)) {
      std::cout << "[ SKIPPED  ] " << name << ": the file system cannot\n";
      continue;
    }
    const ino_t before = status_of(page).st_ino;
    EXPECT_EQ(save("new", page), 1) << name;
    EXPECT_EQ(read_file(page).value(), "new") << name;
    EXPECT_NE(status_of(page).st_ino, before) << name << ": saved whole, through a rename";
    check(page);
    EXPECT_THAT(names_in(folder), ElementsAre("main.page")) << name;
  }
}

// A page that is a bind mount (as a container is given a single file) cannot be renamed over,
// but a plain write changes it, and so does the save.
TEST_F(Saves, ABindMountedPageIsWrittenInPlace) {
  const Path folder = folder_ / "bind";
  const Path source = folder / "source.page";
  const Path page = folder / "mounted.page";
  ASSERT_TRUE(platform::create_folders(folder));
  ASSERT_TRUE(platform::write_file(source, "old"));
  ASSERT_TRUE(platform::write_file(page, ""));
  if (::mount(source.c_str(), page.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
  }
  const int32_t saved = save("new", page);
  const std::string seen = read_file(page).value_or("unread");
  ::umount2(page.c_str(), MNT_DETACH);
  EXPECT_EQ(saved, 1);
  EXPECT_EQ(seen, "new");
  EXPECT_EQ(read_file(source).value(), "new");
  EXPECT_THAT(names_in(folder), UnorderedElementsAreArray({"mounted.page", "source.page"}));
}

// A link that the kernel's link protections keep a plain open from following keeps the save
// from following it too.
TEST(SavesOfAnotherAccount, ObeyTheKernelsLinkProtections) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second account needs root";
  if (platform::read_file("/proc/sys/fs/protected_symlinks").value_or("0").starts_with("0")) {
    GTEST_SKIP() << "fs.protected_symlinks is off on this system";
  }
  const OpenFolder open;
  const Path folder = open.path() / "sticky";
  ASSERT_TRUE(platform::create_folders(folder));
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  const Path page = open.path() / "main.page";
  ASSERT_TRUE(platform::write_file(page, "old"));
  const Path link = folder / "link.page";
  std::filesystem::create_symlink(page, link);
  ASSERT_EQ(::lchown(link.c_str(), OTHER, OTHER), 0);

  const int plain = ::open(link.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  const int plain_error = errno;
  if (plain >= 0) ::close(plain);
  test::capture_log();
  EXPECT_EQ(save("new", link), plain >= 0 ? 1 : -1);
  if (plain < 0) {
    EXPECT_EQ(read_file(page).value(), "old");
    EXPECT_THAT(test::LOG_LINES->take(),
                ElementsAre(testing::HasSubstr(std::strerror(plain_error))));
  }
}

// Another program changes the page between the save's last look at it and its swap.
TEST_F(Saves, WhatAnotherProgramPutsThereBeforeTheSwapCounts) {
  struct Case {
    const char* name;
    std::function<void(const Path& page)> change;
    int32_t result;
    std::vector<std::string> names;
    const char* left;  // what the page, or the file its link names, holds after; null: no file
  };
  const auto put = [](const Path& path, const char* content) {
    ASSERT_TRUE(platform::write_file(path, content));
  };
  const Case cases[] = {
      {"removed", [](const Path& page) { std::filesystem::remove(page); }, 1, {"main.page"}, "new"},
      {"replaced by a rename",
       [&](const Path& page) {
         put(page.parent_path() / "theirs", "theirs");
         std::filesystem::rename(page.parent_path() / "theirs", page);
       },
       1,
       {"main.page"},
       "new"},
      {"a FIFO",
       [](const Path& page) {
         std::filesystem::remove(page);
         ASSERT_EQ(::mkfifo(page.c_str(), 0600), 0);
       },
       -1,
       {"main.page"},
       nullptr},
      {"a link",
       [&](const Path& page) {
         put(page.parent_path() / "elsewhere.page", "theirs");
         std::filesystem::remove(page);
         std::filesystem::create_symlink("elsewhere.page", page);
       },
       1,
       {"elsewhere.page", "main.page"},
       "new"},
  };
  for (const auto& [name, change, result, names, left] : cases) {
    const Path folder = folder_ / name;
    const Path page = folder / "main.page";
    ASSERT_TRUE(platform::create_folders(folder));
    put(page, "old");
    test::before_next_swap([&] { change(page); });
    EXPECT_EQ(save("new", page), result) << name;
    test::before_next_swap(nullptr);
    EXPECT_THAT(names_in(folder), UnorderedElementsAreArray(names)) << name;
    if (left) {
      EXPECT_EQ(read_file(page).value_or("unread"), left) << name;
    } else {
      EXPECT_TRUE(S_ISFIFO(status_of(page).st_mode)) << name;
    }
  }
}

// Where the file system can neither swap two names nor refuse to replace one, the save renames
// after a last look, and keeps what it keeps elsewhere.
TEST_F(Saves, AFileSystemWithoutSwapsGetsAPlainRename) {
  const Path page = folder_ / "main.page";
  test::refuse_rename_flags(true);
  EXPECT_EQ(save("first", page), 1);
  ASSERT_EQ(::chmod(page.c_str(), 0604), 0);
  EXPECT_EQ(save("second", page), 1);
  test::refuse_rename_flags(false);
  EXPECT_EQ(read_file(page).value(), "second");
  EXPECT_EQ(status_of(page).st_mode & 07777, 0604U);
  EXPECT_THAT(names_in(folder_), ElementsAre("main.page"));
}

// What is at the new file's one name and is no leftover of a killed save of this account or of
// the page's owner is left as it is, and the save writes in place; a leftover is removed.
TEST_F(Saves, WhatHasTheNewFilesNameIsClearedOnlyWhereItIsALeftover) {
  const Path page = folder_ / "main.page";
  const Path beside = folder_ / "main.page.zolt-new";
  ASSERT_TRUE(platform::write_file(page, "old"));
  ASSERT_TRUE(platform::write_file(beside, "a killed save's"));
  EXPECT_EQ(save("first", page), 1);
  EXPECT_THAT(names_in(folder_), ElementsAre("main.page"));

  ASSERT_EQ(::mkfifo(beside.c_str(), 0600), 0);
  EXPECT_EQ(save("second", page), 1);
  EXPECT_EQ(read_file(page).value(), "second");
  EXPECT_TRUE(S_ISFIFO(status_of(beside).st_mode));
  std::filesystem::remove(beside);
  if (::geteuid() == 0) {
    ASSERT_TRUE(platform::write_file(beside, "another account's"));
    ASSERT_EQ(::chown(beside.c_str(), THIRD, THIRD), 0);
    EXPECT_EQ(save("third", page), 1);
    EXPECT_EQ(read_file(page).value(), "third");
    EXPECT_EQ(read_file(beside).value(), "another account's");
  }
}

// Folders where another account may write a page, but not make or list files as it likes.
TEST(SavesOfAnotherAccount, WriteWhatTheAccountMayWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second account needs root";
  const OpenFolder open;
  struct Case {
    const char* name;
    mode_t folder_rights;
    bool page_there;
    uid_t page_owner;
  };
  const Case cases[] = {
      {"create but not list", 0733, false, 0},
      {"write but not create", 0755, true, 0},
      {"sticky, another's page", 01777, true, THIRD},
  };
  for (const auto& [name, folder_rights, page_there, page_owner] : cases) {
    const Path folder = open.path() / name;
    ASSERT_TRUE(platform::create_folders(folder));
    const Path page = folder / "main.page";
    if (page_there) {
      ASSERT_TRUE(platform::write_file(page, "old"));
      ASSERT_EQ(::chmod(page.c_str(), 0666), 0);
      ASSERT_EQ(::chown(page.c_str(), page_owner, page_owner), 0);
    }
    ASSERT_EQ(::chmod(folder.c_str(), folder_rights), 0);

    const int32_t saved = save_as_other("new", page);
    if (saved == NOT_RUN - 1) GTEST_SKIP() << "cannot change account";
    EXPECT_EQ(saved, 1) << name;
    EXPECT_EQ(read_file(page).value(), "new") << name;
    if (page_there) {
      EXPECT_EQ(status_of(page).st_uid, page_owner) << name;
    }
    EXPECT_EQ(names_in(folder).size(), 1U) << name;
  }
}

// A rename could replace what a plain write may not change; the save refuses it as the write would.
TEST(SavesOfAnotherAccount, RefuseWhatTheAccountMayNotWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second account needs root";
  const OpenFolder open;
  struct Case {
    const char* name;
    uid_t page_owner;
    mode_t page_rights;
  };
  const Case cases[] = {
      {"its own page, read-only", OTHER, 0444},
      {"another's page, which only its owner may write", THIRD, 0644},
  };
  for (const auto& [name, page_owner, page_rights] : cases) {
    const Path folder = open.path() / name;
    ASSERT_TRUE(platform::create_folders(folder));
    ASSERT_EQ(::chown(folder.c_str(), OTHER, OTHER), 0);
    const Path page = folder / "main.page";
    ASSERT_TRUE(platform::write_file(page, "old"));
    ASSERT_EQ(::chown(page.c_str(), page_owner, page_owner), 0);
    ASSERT_EQ(::chmod(page.c_str(), page_rights), 0);

    const int32_t saved = save_as_other("new", page);
    if (saved == NOT_RUN - 1) GTEST_SKIP() << "cannot change account";
    EXPECT_EQ(saved, -1) << name;
    EXPECT_EQ(read_file(page).value(), "old") << name;
    EXPECT_EQ(status_of(page).st_mode & 07777, page_rights) << name;
    EXPECT_EQ(names_in(folder).size(), 1U) << name;
  }
}

// The host hears of a folder that could not be synced after the rename, and the save counts. The
// child's log lines reach only the child's callback, so the child checks them.
TEST(SavesOfAnotherAccount, AFolderThatCannotBeSyncedIsAWarning) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second account needs root";
  const OpenFolder open;
  const Path folder = open.path() / "create but not list";
  ASSERT_TRUE(platform::create_folders(folder));
  ASSERT_EQ(::chmod(folder.c_str(), 0733), 0);
  const Path page = folder / "main.page";
  enum : int { SAVED_AND_WARNED, NOT_SAVED, NOT_WARNED };
  test::capture_log();  // here, where the log's folder may be made
  const int outcome = run_as_other([&] {
    if (save("new", page) != 1) return NOT_SAVED;
    return test::wait_for_log("was saved, but its folder could not be synced") ? SAVED_AND_WARNED
                                                                               : NOT_WARNED;
  });
  if (outcome == NOT_RUN) GTEST_SKIP() << "cannot change account";
  EXPECT_EQ(outcome, SAVED_AND_WARNED);
  EXPECT_EQ(read_file(page).value(), "new");
}

// A kill at each call that changes a file, in turn, leaves the old page or the new one whole,
// and the next save leaves nothing beside it: for a page of the saving account, and for one of
// another account, whose old file a kill just after the swap leaves beside it.
TEST(SavesKilled, KeepTheOldPageOrTheNewOneAndTheNextSaveClearsUp) {
  std::vector<uid_t> owners = {::geteuid()};
  if (::geteuid() == 0) owners.push_back(OTHER);
  for (const uid_t owner : owners) {
    const Path folder = test::home() / ("killed-" + std::to_string(owner));
    const Path page = folder / "main.page";
    const std::string old_page(100000, 'o');
    const std::string new_page(150000, 'n');
    ASSERT_EQ(save(old_page, page), 1);
    ASSERT_EQ(::chown(page.c_str(), owner, owner), 0);
    int kills = 0;
    for (int nth = 1;; ++nth) {
      const auto ending = test::run_killed_at(nth, [&] { return save(new_page, page) == 1; });
      ASSERT_NE(ending, test::Ending::Failed) << nth;
      const std::string left = read_file(page).value();
      EXPECT_TRUE(left == old_page || left == new_page) << "after a kill at call " << nth;
      if (ending == test::Ending::Finished) break;
      ++kills;
      ASSERT_EQ(save(old_page, page), 1);
      EXPECT_THAT(names_in(folder), ElementsAre("main.page")) << "after a kill at call " << nth;
      EXPECT_EQ(status_of(page).st_uid, owner);
    }
    EXPECT_GE(kills, 3) << "the new page's writes, its sync and its rename";
  }
}

}  // namespace
}  // namespace zolt
