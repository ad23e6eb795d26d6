#include "pipe/pipe_client.h"

#include <gmock/gmock.h>

#include "standin/os.h"
#include "standin/pipe_server.h"
#include "support/host_log.h"
#include "support/process_counts.h"
#include "support/waiting.h"

namespace zolt::pipe {
namespace {

using namespace std::chrono_literals;
using standin::APP_PIPE;
using standin::SECS_PIPE;
using test::LOG_LINES;
using testing::AllOf;
using testing::Contains;
using testing::Each;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::SizeIs;
using testing::StartsWith;

constexpr PipeSchedule QUICK{.connect_pause = 10ms, .connect_budget = 15ms, .io_limit = 5s};

class PipeClient : public testing::Test {
 protected:
  PipeClient() { test::capture_log(); }
};

TEST_F(PipeClient, AMissingPipeIsTriedWithinItsBudgetAndAgainAtTheNextSend) {
  for (int send = 0; send < 2; ++send) {
    EXPECT_EQ(send_to_pipe("x", QUICK).error().text(), "IO error: Connection timeout exceeded");
    const auto lines = LOG_LINES->take();
    EXPECT_EQ(lines.front(), R"(INFO Auto-connecting to pipe: \\.\pipe\zolt.app.pipe)");
    EXPECT_EQ(lines.back(), "ERROR Connection timeout: exceeded 0.015 seconds");
    const std::vector attempts(lines.begin() + 1, lines.end() - 1);
    EXPECT_THAT(attempts,
                AllOf(SizeIs(testing::Le(4u)), Each(StartsWith("WARNING Connection attempt "))));
  }
}

TEST_F(PipeClient, SendsGoOutUnchangedOverOneConnection) {
  standin::PipeServer server(APP_PIPE);
  ASSERT_TRUE(send_to_pipe("root:\xff text"));
  ASSERT_TRUE(server.received().wait_for("root:\xff text"));
  ASSERT_TRUE(send_to_pipe(""));
  ASSERT_TRUE(send_to_pipe("second"));
  ASSERT_TRUE(server.received().wait_for("second"));
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_THAT(LOG_LINES->items(),
              ElementsAre(StartsWith("INFO Auto-connecting to pipe: "),
                          StartsWith("INFO Connected to named pipe: \\\\.\\pipe\\zolt.app.pipe "
                                     "(attempt 1/5)"),
                          "INFO Sending data to pipe: root:\xef\xbf\xbd text",
                          "INFO Sending data to pipe: ", "INFO Sending data to pipe: second"));
}

TEST_F(PipeClient, AStalledWriteGivesUpAndTheNextSendConnectsAnew) {
  const auto listener = standin::listen_on_pipe(APP_PIPE);
  const std::string flood(std::size_t{64} << 20, 'x');
  const auto sent = send_to_pipe(flood, {.io_limit = 50ms});
  const auto stalled = listener->accept();
  EXPECT_EQ(sent.error().text(), "IO error: Pipe write timeout after 0.05s");
  EXPECT_THAT(LOG_LINES->items(),
              Contains("WARNING Send failed, clearing pipe client: IO error: Pipe write timeout "
                       "after 0.05s"));

  LOG_LINES->take();
  static_cast<void>(send_to_pipe("again", {.io_limit = 50ms}));
  EXPECT_TRUE(listener->accept());
  EXPECT_THAT(LOG_LINES->items(), Contains(StartsWith("INFO Auto-connecting to pipe: ")));
  stalled->shut_down();
}

TEST_F(PipeClient, ARequestGetsOneReadOfAtMost4096Bytes) {
  standin::PipeServer server(SECS_PIPE, "OK");
  EXPECT_EQ(pipe_request(SECS_PIPE, "S1F1").value(), "OK");
  server.answer(std::string(5000, 'r'));
  EXPECT_THAT(pipe_request(SECS_PIPE, "S1F1").value(), SizeIs(testing::Le(4096u)));
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_THAT(LOG_LINES->items(),
              Contains(R"(INFO Disconnected from named pipe: \\.\pipe\zolt.host.hsms)").Times(2));

  server.answer(std::nullopt);
  EXPECT_EQ(pipe_request(SECS_PIPE, "S1F1", {.io_limit = 50ms}).error().text(),
            "IO error: Pipe send/receive timeout after 0.05s");
}

TEST_F(PipeClient, RequestsToAPeerThatNeverAnswersLeaveNothingBehind) {
  standin::PipeServer server(SECS_PIPE);
  const PipeSchedule hung{.connect_pause = 10ms, .connect_budget = 1s, .io_limit = 10ms};
  const auto timed_out = [&] {
    return pipe_request(SECS_PIPE, "S1F1", hung).error().text() ==
           "IO error: Pipe send/receive timeout after 0.01s";
  };
  // The stand-in keeps a connection's thread and handles until a later connection finds it
  // served, however many that are: it is stopped before each count, which ends them all, so that
  // only the library's are counted. Whatever the first request made on first use stays; a
  // transfer that was given up must not.
  ASSERT_TRUE(timed_out());
  server.stop();
  const size_t threads = test::running_threads();
  const size_t handles = test::open_handles();
  server.start();
  for (int request = 0; request < 100; ++request) ASSERT_TRUE(timed_out()) << request;
  server.stop();
  EXPECT_TRUE(test::eventually([&] {
    return test::running_threads() <= threads + 2 && test::open_handles() <= handles + 4;
  })) << test::running_threads()
      << " threads, were " << threads << "; " << test::open_handles() << " handles, were "
      << handles;
}

}  // namespace
}  // namespace zolt::pipe
