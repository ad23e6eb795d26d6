#include "rest/repository.h"

#include <gmock/gmock.h>

#include "standin/rest_server.h"
#include "support/host_log.h"

namespace zolt::rest {
namespace {

using namespace std::chrono_literals;
using testing::StartsWith;

TEST(Repository, ASilentServerCostsTheLimit) {
  test::capture_log();
  standin::RestServer server;
  server.answer(standin::HttpReply::silence());
  const PushOutcome pushed = push_repo("root", "1", 50ms);
  EXPECT_EQ(pushed.code, -2);
  EXPECT_THAT(pushed.error, StartsWith("Failed to connect to zolt service: "));
  EXPECT_EQ(get_repo_version("press", 50ms), "v0.0.0");
}

TEST(Repository, NamesAreEscapedByteByByte) {
  EXPECT_EQ(percent_encoded("Az09-._~"), "Az09-._~");
  EXPECT_EQ(percent_encoded(" /?#%+&\x7f"), "%20%2F%3F%23%25%2B%26%7F");
  EXPECT_EQ(percent_encoded("\xc3\xbc\xff"), "%C3%BC%FF");
  EXPECT_EQ(percent_encoded(std::string("a\0b", 3)), "a%00b");
}

}  // namespace
}  // namespace zolt::rest
