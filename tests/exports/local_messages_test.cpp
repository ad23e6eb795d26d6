#include <gmock/gmock.h>

#include "standin/server.h"
#include "support/host_log.h"

namespace zolt {
namespace {

using standin::Method;
using standin::Reply;
using test::LOG_LINES;
using testing::ElementsAre;
using testing::StartsWith;

TEST(LocalMessages, GiveTheirLengthAfterConversionOrMinusFour) {
  test::capture_log();
  EXPECT_EQ(SendLocalMessage("a"), -4);
  EXPECT_THAT(LOG_LINES->take(),
              ElementsAre("INFO [REQUEST] a",
                          "ERROR  Failed to send local message: gRPC client not initialized"));

  standin::Server server;
  ASSERT_EQ(InitZolt("press"), 0);
  // Null is sent as an empty message, which is why the server counts three requests below.
  EXPECT_EQ(SendLocalMessage(nullptr), 0);
  // The length is that of the converted text: the invalid byte becomes U+FFFD, three bytes in
  // UTF-8, while the valid two-byte character after it stays as it is.
  EXPECT_EQ(SendLocalMessage("\xff"), 3);
  EXPECT_EQ(SendLocalMessage("\xc3\xa9"), 2);
  const auto sent = server.grpc.received<SendLocalMessageRequest>(Method::SendLocalMessage);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].message(), "\xef\xbf\xbd");
  EXPECT_EQ(sent[1].project_name(), "press");

  server.grpc.answer(Method::SendLocalMessage, Reply::refusal(""));
  LOG_LINES->take();
  EXPECT_EQ(SendLocalMessage("set a b 1"), -4);
  EXPECT_THAT(LOG_LINES->take(),
              ElementsAre("INFO [REQUEST] set a b 1",
                          "ERROR  Failed to send local message: Failed to send local message: "));
}

TEST(LocalMessages, TheDeprecatedPipeCallsOnlyWarn) {
  test::capture_log();
  // A listening pipe makes an attempted connection countable.
  standin::PipeServer pipe(standin::APP_PIPE);
  EXPECT_EQ(ConnectToNamedPipe(), -1);
  DisconnectZoltNamedPipe();
  EXPECT_THAT(
      LOG_LINES->items(),
      ElementsAre("WARNING ConnectToNamedPipe is deprecated, use SetHost() with gRPC instead",
                  "WARNING DisconnectZoltNamedPipe is deprecated, gRPC client manages connection "
                  "automatically"));
  EXPECT_EQ(pipe.connections(), 0u);
}

}  // namespace
}  // namespace zolt
