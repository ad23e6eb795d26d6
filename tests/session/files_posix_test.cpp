#include <sys/resource.h>

#include <csignal>

#include <gtest/gtest.h>

#include "base/scope_exit.h"
#include "session/audit.h"
#include "session/auth_db.h"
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
}

TEST(AuthFiles, AnAcknowledgedSignupSurvivesAKill) {
  EXPECT_EXIT(if (init_auth_db("p") && SessionSignup("op", "secret", "Op", 1)) std::raise(SIGKILL),
              testing::KilledBySignal(SIGKILL), "");
  ASSERT_TRUE(init_auth_db("p"));
  EXPECT_TRUE(SessionLogin("op", "secret"));
}

}  // namespace
}  // namespace zolt::session
