// Locks that a host callback can wait for, and that the library must therefore not hold while it
// waits for a host callback.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>

#include <gmock/gmock.h>

#include "standin/server.h"
#include "support/host_log.h"

namespace zolt {
namespace {

using standin::Method;
using standin::Reply;
using test::LOG_LINES;

std::atomic<bool> EVENT_ANSWERED{false};
std::atomic<bool> WENT_OUT_OF_TURN{false};
std::promise<void> IN_LOG_CALLBACK;
std::promise<void> MESSAGE_ARRIVED;

// The log callback makes a blocking call while another thread's blocking call is about to log.
// Both end, the calls still take turns, and the other thread's line reaches the host after its
// turn, on its own thread.
TEST(Deadlocks, ALogCallbackWaitsForATurnWhoseHolderLogs) {
  standin::Server server;
  ASSERT_EQ(InitZolt("press"), 0);
  std::promise<void> release;
  server.grpc.handle_bytes(Method::UpdatedEvent,
                           [answer = release.get_future().share()](const std::string&) {
                             answer.wait();
                             EVENT_ANSWERED = true;
                             return Reply::refusal("not now");
                           });
  server.grpc.handle_bytes(Method::SendLocalMessage, [](const std::string&) {
    WENT_OUT_OF_TURN = !EVENT_ANSWERED;
    MESSAGE_ARRIVED.set_value();
    return Reply::success();
  });

  auto event = std::async(std::launch::async, [] { return UpdatedEvent("t", "c", 1, "{}"); });
  ASSERT_TRUE(server.grpc.wait_for_calls(Method::UpdatedEvent));
  NewLogger("test", 0, 0, 0);
  SetSysMessageCallback([](const char* level, const char* message) {
    LOG_LINES->add(std::string(level) + " " + message);
    if (!std::string_view(message).ends_with("marker")) return;
    IN_LOG_CALLBACK.set_value();
    SendLocalMessage("from the log callback");
  });
  auto logged = std::async(std::launch::async, [] { WriteLog("test", "marker"); });
  IN_LOG_CALLBACK.get_future().wait();
  // A call that went out of turn would arrive in this while; one that waits for its turn, never.
  MESSAGE_ARRIVED.get_future().wait_for(std::chrono::milliseconds(200));
  release.set_value();

  const bool ended = event.wait_for(test::PATIENCE) == std::future_status::ready &&
                     logged.wait_for(test::PATIENCE) == std::future_status::ready;
  if (!ended) {
    ADD_FAILURE() << "the log callback and the blocking call wait for each other";
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
  }
  EXPECT_EQ(event.get(), -1);
  EXPECT_FALSE(WENT_OUT_OF_TURN);
  EXPECT_TRUE(test::wait_for_log("[UpdatedEvent] Server returned error: not now"));
}

}  // namespace
}  // namespace zolt
