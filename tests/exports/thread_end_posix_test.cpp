// A host thread's end, every way: calls from its pthread key destructors, and `pthread_exit` or a
// cancellation inside a callback, also inside a turn that another thread lent it.
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <gmock/gmock.h>

#include "platform/process.h"
#include "standin/server.h"
#include "support/host_log.h"
#include "support/thread_state.h"
#include "support/waiting.h"
#include "zoltiolib.h"

namespace zolt::test {
namespace {

using testing::Contains;

// Fails the test and ends the process when `done` is not ready in time: the threads it waits for
// would keep it from ending.
template <class Future>
void expect_ends(Future& done, const char* what) {
  if (done.wait_for(PATIENCE) == std::future_status::ready) return;
  ADD_FAILURE() << what;
  std::fflush(nullptr);
  std::_Exit(EXIT_FAILURE);
}

// Runs `body` on a thread of its own, made as a host makes one, and gives what it ended with.
void* run_thread(void* (*body)(void*), void* argument = nullptr) {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, body, argument) != 0) std::abort();
  void* ended = nullptr;
  pthread_join(thread, &ended);
  return ended;
}

uint64_t resident_bytes() {
  const auto counters = platform::memory_counters();
  return counters ? counters->working_set : 0;
}

// Calls that make every value that the library keeps per thread: the return buffer, the callback
// buffer and the wait table's entry, the text a result is built in, the last push error.
std::atomic<int> SERVED{0};
void use_the_library() {
  bool served = GetVersion() != nullptr;
  char* out = nullptr;
  served = served && Get("ends", "missing", &out) == -2;
  served = served && PushMessage("bad:project", "L1", "Speed", "U4") < 0;
  served = served && GetLastPushError() != nullptr;
  WriteLog("test", "from a key destructor");
  if (served) ++SERVED;
}

// A host's key destructor that calls the library, and sets its key again twice, so that the keys'
// destructors run three rounds, each calling the library after the library's own release of the
// round before.
pthread_key_t HOST_KEY;
constexpr int ROUNDS = 3;
thread_local int ROUND = 0;
void host_key_destructor(void*) {
  use_the_library();
  if (++ROUND < ROUNDS) pthread_setspecific(HOST_KEY, &HOST_KEY);
}

void* set_host_key(void*) {
  pthread_setspecific(HOST_KEY, &HOST_KEY);
  return nullptr;
}

// What the library keeps for calls from a host's key destructors is released, whatever their
// round: the memory of 20,000 such threads stays flat. Before, each leaked what it had made, about
// 8 KB, since the releases that such a call registered never ran.
TEST(ThreadEnd, CallsFromKeyDestructorsOfManyThreadsKeepNoMemory) {
  ASSERT_EQ(pthread_key_create(&HOST_KEY, host_key_destructor), 0);
  NewLogger("test", 0, 0, 0);
  SetKeyNotFoundCallback([](const char*, const char*) {});
  SetSysMessageCallback([](const char*, const char*) {});
  // A sanitizer keeps freed memory aside, so there the count is the leak checker's at the end.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool SANITIZED = true;
#else
  constexpr bool SANITIZED = false;
#endif
  constexpr int THREADS = SANITIZED ? 2'000 : 20'000;
  // The allocator's arenas and the library's process-wide values first.
  constexpr int FIRST = 200;
  for (int thread = 0; thread < FIRST; ++thread) run_thread(set_host_key);
  const uint64_t before = resident_bytes();
  for (int thread = 0; thread < THREADS; ++thread) run_thread(set_host_key);
  const uint64_t after = resident_bytes();
  EXPECT_EQ(SERVED, (FIRST + THREADS) * ROUNDS);
  if (!SANITIZED) {
    EXPECT_LT(after, before + (20 << 20)) << (after - before) / THREADS << " bytes a thread";
  }
  SetKeyNotFoundCallback(nullptr);
  SetSysMessageCallback(nullptr);
}

constinit Lazy<Recorder<std::string>> MISSES;

// How a callback ends its thread.
enum class Ending { Exit, Cancel };
std::atomic<Ending> ENDING{Ending::Exit};
std::atomic<bool> INSIDE{false};

[[noreturn]] void end_this_thread() {
  INSIDE = true;
  if (ENDING == Ending::Exit) pthread_exit(reinterpret_cast<void*>(7));
  // Until the cancellation comes, at a cancellation point. Not a blocking one such as a sleep,
  // from which the thread checker would not see the unwind give the slot's lock back.
  for (;;) {
    pthread_testcancel();
    sched_yield();
  }
}

void* get_missing(void* message) {
  char* out = nullptr;
  Get("ends", static_cast<const char*>(message), &out);
  return nullptr;
}

void* write_line(void* message) {
  WriteLog("test", static_cast<const char*>(message));
  return nullptr;
}

// Ends its thread on `Ending`, and runs it on a thread of its own: by `pthread_exit`, or by a
// cancellation at a cancellation point inside the callback.
void* end_inside(void* (*body)(void*), const char* message) {
  INSIDE = false;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, body, const_cast<char*>(message)) != 0) std::abort();
  if (ENDING == Ending::Cancel) {
    EXPECT_TRUE(eventually([] { return INSIDE.load(); }));
    pthread_cancel(thread);
  }
  void* ended = nullptr;
  pthread_join(thread, &ended);
  return ended;
}

void* expected_end() {
  return ENDING == Ending::Exit ? reinterpret_cast<void*>(7) : PTHREAD_CANCELED;
}

class EndInsideACallback : public testing::TestWithParam<Ending> {
 protected:
  void SetUp() override { ENDING = GetParam(); }
};

// The thread ends alone, the callback's turn is given back, and the library serves the other
// threads, that kind of callback and the ending thread's other values included. Before, the
// export's handler swallowed the unwind, and the process ended ("FATAL: exception not rethrown").
TEST_P(EndInsideACallback, TheThreadEndsAloneAndLaterCallsAreServed) {
  SetKeyNotFoundCallback([](const char*, const char* message) {
    MISSES->add(message);
    if (std::string_view(message) == "ending") end_this_thread();
  });
  MISSES->take();
  EXPECT_EQ(end_inside(get_missing, "ending"), expected_end());
  char* out = nullptr;
  EXPECT_EQ(Get("ends", "after", &out), -2);
  EXPECT_THAT(MISSES->take(), testing::ElementsAre("ending", "after"));
  // Again on another thread, whose turn the first did not keep.
  EXPECT_EQ(end_inside(get_missing, "ending"), expected_end());
  EXPECT_EQ(std::async(std::launch::async,
                       [] {
                         char* out = nullptr;
                         return Get("ends", "later", &out);
                       })
                .get(),
            -2);
  EXPECT_THAT(MISSES->take(), testing::ElementsAre("ending", "later"));
  SetKeyNotFoundCallback(nullptr);
}

// The same inside the log callback, whose line the thread's export was writing.
TEST_P(EndInsideACallback, InsideTheLogCallbackTheLogGoesOn) {
  NewLogger("test", 0, 0, 0);
  capture_log();
  SetSysMessageCallback([](const char* level, const char* message) {
    LOG_LINES->add(std::string(level) + " " + message);
    if (std::string_view(message) == "test ending") end_this_thread();
  });
  EXPECT_EQ(end_inside(write_line, "ending"), expected_end());
  WriteLog("test", "after");
  EXPECT_THAT(LOG_LINES->items(), Contains("INFO test after"));
  SetSysMessageCallback(nullptr);
}

// The same inside the step callback of a step that this thread runs: the flow's execution lock is
// given back, and the flow's next step runs on another thread.
thread_local bool ENDS_INSIDE_THE_STEP = false;
constinit Lazy<Recorder<std::string>> STEPS;

void* execute_step(void* flow) {
  ENDS_INSIDE_THE_STEP = true;
  ExecuteStep(static_cast<const char*>(flow), 1);
  return nullptr;
}

TEST_P(EndInsideACallback, InsideAStepCallbackTheFlowGoesOn) {
  SetExecuteStepCallback([](const char* flow, int32_t step) {
    STEPS->add(std::string(flow) + " " + std::to_string(step));
    if (ENDS_INSIDE_THE_STEP) end_this_thread();
    return 1;
  });
  const std::string flow = ENDING == Ending::Exit ? "ends.exit" : "ends.cancel";
  const std::string spec = R"({"name":")" + flow +
                           R"(","steps":[{"NM":"One","IDX":0},{"NM":"Two","IDX":1},)"
                           R"({"NM":"Three","IDX":2}]})";
  ASSERT_EQ(PushFlow(nullptr, "repo", flow.c_str(), spec.c_str()), 1);
  ASSERT_EQ(UpdatedFlowStatus(flow.c_str(), 2, "Test", "Host"), 1);
  ASSERT_TRUE(STEPS->wait_for(flow + " 0"));
  // Once the first step is over, which the flow's thread ran.
  ASSERT_TRUE(eventually([&] { return ExecuteStep(flow.c_str(), 0) == 1; }));
  EXPECT_EQ(end_inside(execute_step, flow.c_str()), expected_end());
  EXPECT_THAT(STEPS->items(), Contains(flow + " 1"));
  EXPECT_EQ(std::async(std::launch::async, [&] { return ExecuteStep(flow.c_str(), 2); }).get(), 1);
  EXPECT_THAT(STEPS->items(), Contains(flow + " 2"));
  SetExecuteStepCallback(nullptr);
}

// A step callback that ends a thread of the library, the flow's thread that runs a run's first
// step: that thread alone ends, and the flows' threads serve the next run.
TEST(EndInsideALibraryCallback, OnAFlowThreadTheNextRunsAreServed) {
  static std::atomic<bool> ended;
  ended = false;
  SetExecuteStepCallback([](const char* flow, int32_t step) {
    STEPS->add(std::string(flow) + " " + std::to_string(step));
    if (std::string_view(flow) == "first.f" && !ended.exchange(true)) pthread_exit(nullptr);
    return 1;
  });
  for (const std::string flow : {"first.f", "second.f"}) {
    const std::string spec = R"({"name":")" + flow + R"(","steps":[{"NM":"One","IDX":0}]})";
    ASSERT_EQ(PushFlow(nullptr, "repo", flow.c_str(), spec.c_str()), 1);
    ASSERT_EQ(UpdatedFlowStatus(flow.c_str(), 2, "Test", "Host"), 1) << flow;
    ASSERT_TRUE(STEPS->wait_for(flow + " 0"));
  }
  EXPECT_TRUE(ended);
  SetExecuteStepCallback(nullptr);
}

// The same inside a log line that a blocking call held back until its turn was over: the thread's
// other held lines go with it, and the blocking calls serve the other threads.
void* send_event(void*) {
  UpdatedEvent("task", "cat", 1, "{}");
  return nullptr;
}

TEST_P(EndInsideACallback, InsideAHeldCallTheBlockingCallsGoOn) {
  standin::Server server;
  server.grpc.answer(standin::Method::UpdatedEvent, standin::Reply::status(14, "down"));
  ASSERT_EQ(InitZolt("press"), 0);
  static std::atomic<bool> ended;
  ended = false;
  SetSysMessageCallback([](const char* level, const char* message) {
    LOG_LINES->add(std::string(level) + " " + message);
    if (std::string_view(message).starts_with("[UpdatedEvent] RPC failed (attempt 1/3)") &&
        !ended.exchange(true)) {
      end_this_thread();
    }
  });
  LOG_LINES->take();
  EXPECT_EQ(end_inside(send_event, nullptr), expected_end());
  EXPECT_TRUE(ended);
  std::async(std::launch::async, [] { send_event(nullptr); }).get();
  const auto lines = LOG_LINES->items();
  const auto count = [&](std::string_view start) {
    return std::ranges::count_if(lines,
                                 [&](const std::string& line) { return line.starts_with(start); });
  };
  EXPECT_EQ(count("WARNING [UpdatedEvent] RPC failed (attempt 1/3)"), 2);
  EXPECT_EQ(count("ERROR [UpdatedEvent] RPC failed after 3 attempts"), 1);
  SetSysMessageCallback(nullptr);
  DisconnectGrpcClient();
}

INSTANTIATE_TEST_SUITE_P(, EndInsideACallback, testing::Values(Ending::Exit, Ending::Cancel),
                         [](const testing::TestParamInfo<Ending>& info) {
                           return info.param == Ending::Exit ? "PthreadExit" : "Cancel";
                         });

// B, inside the log callback, reads a missing value while A, inside the missing-value callback,
// waits for the log callback's turn (through its setter): B is lent A's turn, and ends inside it.
std::atomic<bool> A_INSIDE{false};
std::atomic<bool> B_INSIDE{false};
std::atomic<pid_t> A_THREAD{0};
std::atomic<bool> B_LENT{false};

void b_in_log(const char*, const char* message) {
  if (std::string_view(message) != "test b-outer") return;
  B_INSIDE = true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!(A_INSIDE && sleeps(A_THREAD)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  char* out = nullptr;
  Get("lend", "b-inner", &out);
}

void a_in_missing(const char*, const char* message) {
  if (std::string_view(message) == "b-inner") {
    B_LENT = A_INSIDE.load();
    end_this_thread();
  }
  if (std::string_view(message) != "a-outer") return;
  A_THREAD = static_cast<pid_t>(syscall(SYS_gettid));
  A_INSIDE = true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!B_INSIDE && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  SetSysMessageCallback(b_in_log);
}

// The loan is given back as B unwinds: A goes on and returns, and both kinds serve later calls.
TEST_P(EndInsideACallback, InsideALentTurnTheOwnerGoesOn) {
  A_INSIDE = false;
  B_INSIDE = false;
  B_LENT = false;
  NewLogger("test", 0, 0, 0);
  SetSysMessageCallback(b_in_log);
  SetKeyNotFoundCallback(a_in_missing);
  auto a = std::async(std::launch::async, [] {
    char* out = nullptr;
    return Get("lend", "a-outer", &out);
  });
  ASSERT_TRUE(eventually([] { return A_INSIDE.load(); }));
  auto b = std::async(std::launch::async, [] { return end_inside(write_line, "b-outer"); });
  expect_ends(b, "the thread that was lent a turn waits");
  EXPECT_EQ(b.get(), expected_end());
  expect_ends(a, "the thread whose turn was lent stays parked");
  EXPECT_EQ(a.get(), -2);
  EXPECT_TRUE(B_LENT);

  capture_log();
  SetKeyNotFoundCallback([](const char*, const char* message) { MISSES->add(message); });
  MISSES->take();
  WriteLog("test", "after");
  char* out = nullptr;
  EXPECT_EQ(Get("lend", "after", &out), -2);
  EXPECT_THAT(LOG_LINES->items(), Contains("INFO test after"));
  EXPECT_THAT(MISSES->items(), testing::ElementsAre("after"));
  SetKeyNotFoundCallback(nullptr);
  SetSysMessageCallback(nullptr);
}

}  // namespace
}  // namespace zolt::test
