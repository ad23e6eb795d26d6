/*
 * Puts the reader before a pipe and a file larger than the memory it may use, and expects an
 * ordinary -304 failure from both instead of a hang or an ended process.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include "base/scope_exit.h"
#include "document/capturing.h"

namespace zolt::test {
namespace {

TEST(Hostile, APipeIsNotWaitedFor) {
  const auto path = home() / "pipe.csv";
  // Nothing ever opens the pipe for writing, so a plain blocking open for reading would hang the
  // test.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(document::catch_document_table(path.native(), "Tag", 0).error().code, -304);
}

TEST(Hostile, AFailedAllocationIsAFailure) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers end the process when memory runs out";
#endif
  const auto path = home() / "large.csv";
  ASSERT_TRUE(platform::write_file(path, ""));
  std::filesystem::resize_file(path, 900 << 20);
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &before), 0);
  // The limit of 800 MiB lies below the file's 900 MiB. Only the soft limit drops; keeping the
  // hard one lets an unprivileged process raise it again.
  const rlimit tight{800 << 20, before.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  // Runs on every way out of the test, so later tests do not inherit the limit.
  const ScopeExit restore([&] { setrlimit(RLIMIT_AS, &before); });
  EXPECT_EQ(document::catch_document_table(path.native(), "Tag", 0).error().to_string(),
            "[-304] Failed to parse csv: out of memory");
}

}  // namespace
}  // namespace zolt::test
