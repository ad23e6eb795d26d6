/*
 * Checks that a SECS request gives up when the server's Unix socket exists but its queue of
 * connections stays full. The listener fills its own queue with connects until one is refused, the
 * request runs on a second thread, and the case then reads the result and the host log. The
 * listener has to be shut before the join, since closing it frees a connect that still waits.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <future>
#include <thread>
#include <vector>

#include "platform/posix/pipe_address.h"
#include "standin/pipe_server.h"
#include "support/host_log.h"
#include "support/waiting.h"
#include "zoltiolib.h"

namespace zolt {
namespace {

using test::LOG_LINES;
using testing::Contains;

// A server that has stopped accepting, with its queue of waiting connections full, as a hung
// server's queue fills with the connections of requests that timed out.
class FullListener {
 public:
  FullListener() {
    const auto address = platform::pipe_address(standin::SECS_PIPE).value();
    path_ = address.sun_path;
    ::unlink(path_.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const auto* at = reinterpret_cast<const sockaddr*>(&address);
    EXPECT_EQ(::bind(listener_, at, sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 0), 0);
    while (true) {
      // Non-blocking, so the connect that finds the queue full fails with EAGAIN instead of
      // hanging the constructor.
      const int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (::connect(waiting, at, sizeof address) != 0) {
        EXPECT_EQ(errno, EAGAIN) << "the queue is full";
        ::close(waiting);
        break;
      }
      waiting_.push_back(waiting);
    }
  }
  ~FullListener() { shut(); }
  // Wakes every connect that still waits, which the refusal then ends.
  void shut() {
    // The -1 left by an earlier shut makes the destructor's call do nothing, so no descriptor is
    // closed twice.
    if (listener_ == -1) return;
    ::close(listener_);
    ::unlink(path_.c_str());
    for (const int waiting : waiting_) ::close(waiting);
    listener_ = -1;
  }

 private:
  std::string path_;
  int listener_ = -1;
  std::vector<int> waiting_;
};

TEST(Secs, AServerThatAcceptsNothingIsGivenUpWithinTheConnectionBudget) {
  test::capture_log();
  FullListener listener;
  std::promise<int32_t> result;
  std::thread sending([&] { result.set_value(SecsSendFunc(1, 1, 0, 0, 0, 0, 0, "")); });
  auto sent = result.get_future();
  EXPECT_EQ(sent.wait_for(test::PATIENCE), std::future_status::ready) << "the connect waits on";
  // Must precede the join: if the wait above ran out, the connect may still be blocked.
  listener.shut();
  sending.join();
  EXPECT_EQ(sent.get(), -1);
  const auto lines = LOG_LINES->items();
  EXPECT_THAT(lines,
              Contains("WARNING Connection attempt 1/5 failed: " +
                       std::make_error_code(std::errc::resource_unavailable_try_again).message() +
                       ", retrying..."));
  EXPECT_THAT(lines, Contains("ERROR Connection timeout: exceeded 1 seconds"));
}

}  // namespace
}  // namespace zolt
