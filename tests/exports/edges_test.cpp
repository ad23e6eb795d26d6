// The callback turns at their edges: the log's start-up, a host thread's end, and a blocking call
// that waits for a thread of the library.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <gmock/gmock.h>

#include "platform/process.h"
#include "support/host_log.h"

namespace zolt::test {
namespace {

using testing::Contains;
using testing::HasSubstr;

// Fails the test and ends the process when `done` is not ready in time: the threads it waits for
// would keep it from ending.
template <class Future>
void expect_ends(Future& done, const char* what) {
  if (done.wait_for(PATIENCE) == std::future_status::ready) return;
  ADD_FAILURE() << what;
  std::fflush(nullptr);
  std::_Exit(EXIT_FAILURE);
}

// The set-up's own warning reaches the host, which calls `NewLogger` from its callback.
TEST(Edges, ALogCallbackMayStartALoggerWhileTheLogStarts) {
  platform::set_env("ZOLT_LOG", "verbose");
  SetSysMessageCallback([](const char* level, const char* message) {
    LOG_LINES->add(std::string(level) + " " + message);
    NewLogger("inner", 0, 0, 0);
  });
  auto started = std::async(std::launch::async, [] { return NewLogger("test", 0, 0, 0); });
  expect_ends(started, "the log's start-up waits for itself");
  EXPECT_EQ(started.get(), 0);
  EXPECT_THAT(LOG_LINES->items(), Contains(HasSubstr("WARNING ZOLT_LOG=\"verbose\" names no level")));
}

}  // namespace
}  // namespace zolt::test
