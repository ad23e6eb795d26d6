#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <iostream>

#include <gtest/gtest.h>

#include "base/scope_exit.h"
#include "platform/save.h"
#include "session/audit.h"
#include "session/auth_db.h"
#include "support/killed_writes.h"
#include "support/synced_files.h"
#include "support/temporary_home.h"
#include "zoltiolib.h"

namespace zolt::session {
namespace {

using std::filesystem::perms;

TEST(AuthFiles, AreClosedToOtherAccounts) {
  ASSERT_TRUE(init_auth_db("p"));
  for (const char* name : {"p_auth.db", "audit.key"}) {
    EXPECT_EQ(std::filesystem::status(zolt_folder(test::home()) / "DB" / "p" / name).permissions(),
              perms::owner_read | perms::owner_write);
  }
}

// Syncing the file alone would leave its name in the folder to chance after a crash, and a key
// that is lost makes every record encrypted with it unreadable.
TEST(AuthFiles, ANewKeyIsSyncedWithItsFolder) {
  const Path folder = test::home() / "keys";
  ASSERT_TRUE(platform::create_folders(folder));
  ASSERT_TRUE(load_audit_key(folder / "audit.key"));
  EXPECT_TRUE(test::was_synced(folder / "audit.key"));
  EXPECT_TRUE(test::was_synced(folder));
}

TEST(AuthFiles, AKeyThatCannotBeWrittenWholeIsRemoved) {
  const Path key = test::home() / "audit.key";
  const auto outcome = [&] {
    rlimit usual{};
    getrlimit(RLIMIT_FSIZE, &usual);
    const ScopeExit restore([&] { setrlimit(RLIMIT_FSIZE, &usual); });
    const rlimit half_a_key{16, usual.rlim_max};
    std::signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &half_a_key);
    return load_audit_key(key);
  }();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Failed to write audit.key");
  EXPECT_FALSE(platform::path_exists(key));
  ASSERT_TRUE(load_audit_key(key));
  EXPECT_EQ(std::filesystem::directory_iterator(test::home())->path(), key) << "nothing beside";
}

// A kill at each call that changes a file, in turn, leaves no key or a whole one, never a short
// one that would fail every later start.
TEST(AuthFiles, AKillWhileTheKeyIsMadeLeavesNoKeyOrAWholeOne) {
  const Path folder = test::home() / "killed";
  const Path key = folder / "audit.key";
  ASSERT_TRUE(platform::create_folders(folder));
  int kills = 0;
  for (int nth = 1;; ++nth) {
    std::filesystem::remove(key);
    const auto ending = test::run_killed_at(nth, [&] { return load_audit_key(key).has_value(); });
    ASSERT_NE(ending, test::Ending::Failed) << nth;
    if (platform::path_exists(key)) {
      EXPECT_EQ(std::filesystem::file_size(key), 32U) << nth;
    }
    const auto next_start = load_audit_key(key);
    ASSERT_TRUE(next_start) << "after a kill at call " << nth << ": " << next_start.error();
    EXPECT_NE(encrypt_audit_field("secret"), "[NO_KEY]");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1) << nth;
    if (ending == test::Ending::Finished) break;
    ++kills;
  }
  EXPECT_GE(kills, 3) << "the key's write, its sync and its link";
}

// Another start may make the key between this one's look and its own key.
TEST(AuthFiles, AKeyMadeMeanwhileWins) {
  const Path folder = test::home() / "raced";
  ASSERT_TRUE(platform::create_folders(folder));
  const Path key = folder / "audit.key";
  ASSERT_EQ(platform::create_whole_file(key, std::string(32, 'a')), true);
  ASSERT_TRUE(load_audit_key(key));
  const std::string first = encrypt_audit_field("x");
  ASSERT_EQ(platform::create_whole_file(key, std::string(32, 'b')), false);
  EXPECT_EQ(platform::read_file(key).value(), std::string(32, 'a'));
  EXPECT_NE(first, "[NO_KEY]");
}

// From here on this thread's random source fails, as a broken or missing one would.
void break_random_source() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    std::cerr << "no seccomp filter";
    std::_Exit(2);
  }
}

TEST(AuthFiles, AFailingRandomSourceFailsTheKeyAndTheNonceButNotTheProcess) {
  const Path key = test::home() / "audit.key";
  EXPECT_EXIT(
      {
        break_random_source();
        const auto outcome = load_audit_key(key);
        std::cerr << (outcome ? "key made" : outcome.error()) << "; "
                  << (platform::path_exists(key) ? "file left" : "no file");
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "^Failed to write audit.key; no file$");

  ASSERT_TRUE(load_audit_key(key));
  EXPECT_EXIT(
      {
        break_random_source();
        std::cerr << encrypt_audit_field("secret");
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "^\\[ENCRYPT_FAIL\\]$");
  EXPECT_NE(encrypt_audit_field("secret"), "[ENCRYPT_FAIL]");
}

TEST(AuthFiles, AnAcknowledgedSignupSurvivesAKill) {
  EXPECT_EXIT(if (init_auth_db("p") && SessionSignup("op", "secret", "Op", 1)) std::raise(SIGKILL),
              testing::KilledBySignal(SIGKILL), "");
  ASSERT_TRUE(init_auth_db("p"));
  EXPECT_TRUE(SessionLogin("op", "secret"));
}

}  // namespace
}  // namespace zolt::session
