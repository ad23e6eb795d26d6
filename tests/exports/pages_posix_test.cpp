#include <sys/resource.h>

#include <csignal>

#include <gmock/gmock.h>

#include "support/host_log.h"

namespace zolt {
namespace {

using testing::StartsWith;

TEST(PagesOnFullDisk, FailedWritesAreReported) {
  test::capture_log();
  ASSERT_EQ(PushMessage("P", "L1", "Small", "U4"), 1);
  constexpr rlim_t LIMIT = 8 << 20;
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{LIMIT, LIMIT};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const std::string text(LIMIT, 'x');

  const auto json = R"({"key":"Big","list":{"items":[{"number":0,"text":")" + text + "\"}]}}";
  EXPECT_EQ(PushEnum("P", "", "Big", json.c_str()), 1);
  EXPECT_THAT(test::LOG_LINES->take().back(),
              StartsWith("WARNING store_page failed for 'app\\.enum.Big': "));

  EXPECT_EQ(PushMessage("P", "L1", "Big", ("A property:" + text).c_str()), -7);
  EXPECT_THAT(GetLastPushError(), StartsWith("[code -7] store_page failed for 'L1.Big': "));
  EXPECT_EQ(PushMessage("P", "L1", "Small", "U8"), 1) << GetLastPushError();
}

}  // namespace
}  // namespace zolt
