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
#include "standin/server.h"
#include "support/host_log.h"

namespace zolt::test {
namespace {

using standin::Method;
using standin::Reply;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;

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
  EXPECT_THAT(LOG_LINES->items(),
              Contains(HasSubstr("WARNING ZOLT_LOG=\"verbose\" names no level")));
}

// A log callback that ships every line to the server, as a blocking call, while `Execute` waits for
// its status stream, whose thread logs too.
TEST(Edges, ExecuteDoesNotWaitForALogCallbackThatMakesABlockingCall) {
  standin::Server server;
  ASSERT_EQ(InitZolt("press"), 0);
  SetSysMessageCallback([](const char* level, const char* message) {
    LOG_LINES->add(std::string(level) + " " + message);
    SendLocalMessage(message);
  });
  auto executed = std::async(std::launch::async, [] { return Execute("press", ""); });
  expect_ends(executed, "Execute waits for ever");
  EXPECT_EQ(executed.get(), 1);
  EXPECT_TRUE(wait_for_log("INFO OK Status subscription stream started"));
  const auto lines = LOG_LINES->items();
  EXPECT_THAT(lines, Not(Contains(HasSubstr("Timeout waiting for status subscription"))));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("Failed to start status subscription"))));
  DisconnectGrpcClient();
}

std::atomic<int32_t> EXECUTED{0};

// `Execute` made from inside the log callback: the status stream's thread, which logs, does not
// keep it waiting.
TEST(Edges, ExecuteFromInsideTheLogCallbackReturnsOnceTheStreamIsOpen) {
  standin::Server server;
  ASSERT_EQ(InitZolt("press"), 0);
  NewLogger("test", 0, 0, 0);
  SetSysMessageCallback([](const char* level, const char* message) {
    LOG_LINES->add(std::string(level) + " " + message);
    if (std::string_view(message) == "test execute") EXECUTED = Execute("press", "");
  });
  auto logged = std::async(std::launch::async, [] { WriteLog("test", "execute"); });
  expect_ends(logged, "Execute inside the log callback waits for the status stream's thread");
  EXPECT_EQ(EXECUTED, 1);
  EXPECT_TRUE(wait_for_log("INFO OK Status subscription stream started"));
  DisconnectGrpcClient();
}

// What each call gave, for one caller.
constinit Lazy<Recorder<std::string>> GAVE[3];
constinit Lazy<Recorder<std::string>> MISSES;

std::string shown(const char* text) { return text != nullptr ? text : "null"; }

// Calls that use every value that the library keeps per thread: the callback buffer, the held
// calls of a blocking call, the return buffer, the text a result is built in and the last push
// error.
void use_the_library(Recorder<std::string>& gave, const std::string& tag) {
  WriteLog("test", (tag + " line").c_str());
  gave.add(shown(GetVersion()));
  char* out = nullptr;
  gave.add(std::to_string(Get("edges", tag.c_str(), &out)));
  gave.add(std::to_string(PushMessage("bad:project", "L1", "Speed", "U4")));
  gave.add(shown(GetLastPushError()));
  gave.add(std::to_string(UpdatedEvent("task", "cat", 1, "{}")));
  gave.add(shown(GetVersion()));
}

struct EndsWithItsThread {
  int index;
  std::string tag;
  ~EndsWithItsThread() { use_the_library(*GAVE[index], tag); }
};
// Made before the thread's first call, and so destroyed after the library's values of the thread.
thread_local EndsWithItsThread FIRST{1, "first"};
thread_local EndsWithItsThread SECOND{2, "second"};

// A host's thread-local object whose destructor calls the library, twice over, after the library's
// own values of that thread are gone: each gets what a thread gets that calls for the first time.
TEST(Edges, ACallFromAThreadsEndIsServedAsAnyOther) {
  standin::Server server;
  server.grpc.answer(Method::UpdatedEvent, Reply::refusal("not now"));
  ASSERT_EQ(InitZolt("press"), 0);
  capture_log();
  SetKeyNotFoundCallback([](const char* group, const char* message) {
    MISSES->add(std::string(group) + "." + message);
  });
  std::thread([] {
    EXPECT_EQ(FIRST.index + SECOND.index, 3);
    use_the_library(*GAVE[0], "alive");
  }).join();

  const auto alive = GAVE[0]->items();
  ASSERT_EQ(alive.size(), 6u);
  EXPECT_NE(alive[3], "") << alive[2];  // why the push failed
  EXPECT_EQ(GAVE[1]->items(), alive);
  EXPECT_EQ(GAVE[2]->items(), alive);
  EXPECT_THAT(MISSES->items(), testing::ElementsAre("edges.alive", "edges.second", "edges.first"));
  const auto lines = LOG_LINES->items();
  for (const char* tag : {"alive", "second", "first"}) {
    EXPECT_THAT(lines, Contains("INFO test " + std::string(tag) + " line"));
  }
  EXPECT_EQ(std::ranges::count(lines, "ERROR [UpdatedEvent] Server returned error: not now"), 3);
}

}  // namespace
}  // namespace zolt::test
