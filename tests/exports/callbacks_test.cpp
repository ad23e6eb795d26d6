// Two host threads, each inside a callback of its own kind, that call functions which raise the
// other's kind or replace its function. Neither waits for the other for ever, and each kind still
// takes turns.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "platform/process.h"
#include "standin/server.h"
#include "support/host_log.h"
#include "support/host_status.h"

namespace zolt {
namespace {

using test::LOG_LINES;
using testing::Contains;
using testing::Not;

// What the callbacks do besides recording; each case sets its own.
struct Hooks {
  std::function<void(const std::string& message)> log;
  std::function<void(const std::string& message)> missing;
  std::function<void(const std::string& flow)> step;
  std::function<void(const std::string& flow)> finished;
  std::function<void(const std::string& flow)> issue;
};
constinit Lazy<Guarded<Hooks>> HOOKS;
constinit Lazy<test::Recorder<std::string>> MISSES;
constinit Lazy<test::Recorder<std::string>> SEEN;

void on_log(const char* level, const char* message) {
  LOG_LINES->add(std::string(level) + " " + message);
  if (const auto hook = HOOKS->get().log) hook(message);
}
void on_missing(const char*, const char* message) {
  MISSES->add(message);
  if (const auto hook = HOOKS->get().missing) hook(message);
}
int32_t on_step(const char* flow, int32_t) {
  if (const auto hook = HOOKS->get().step) hook(flow);
  return 1;
}
void on_finished(const char* flow, uint64_t, uint64_t, const char*, const char*) {
  SEEN->add(std::string("finished ") + flow);
  if (const auto hook = HOOKS->get().finished) hook(flow);
}
void on_issue(const char* flow, uint64_t, int32_t, const char*, int32_t, const char*) {
  SEEN->add(std::string("issue ") + flow);
  if (const auto hook = HOOKS->get().issue) hook(flow);
}

std::string read_missing(const char* message) {
  char* out = nullptr;
  return std::to_string(Get("cycle", message, &out));
}

void push_started(const std::string& flow) {
  const std::string spec = R"({"name":")" + flow + R"(","steps":[{"NM":"Only","IDX":1}]})";
  ASSERT_EQ(PushFlow(nullptr, "repo", flow.c_str(), spec.c_str()), 1);
  ASSERT_EQ(UpdatedFlowStatus(flow.c_str(), 2, "Test", "Host"), 1);
}

// Kind B is raised first and waits inside its callback until kind A is inside its own; then each
// makes the call that closes the cycle.
test::Latch B_INSIDE(1);
test::Latch A_INSIDE(1);
test::Recorder<std::string> DONE;

void inside_b() {
  B_INSIDE.count_down();
  A_INSIDE.wait();
}
void inside_a() { A_INSIDE.count_down(); }

struct Cycle {
  const char* name;
  bool log_callback;
  std::function<Hooks()> hooks;
  std::function<void()> raise_b;
  std::function<void()> raise_a;
  // What the host hears once both have returned.
  std::function<void()> expect;
};

const Cycle CYCLES[] = {
    {"LogAndKeyNotFound", true,
     [] {
       Hooks hooks;
       hooks.log = [](const std::string& message) {
         if (!message.ends_with("marker")) return;
         inside_a();
         read_missing("a");
         DONE.add("a");
       };
       hooks.missing = [](const std::string& message) {
         if (message != "b") return;
         inside_b();
         read_missing("c");  // which writes a line
         DONE.add("b");
       };
       return hooks;
     },
     [] { read_missing("b"); }, [] { WriteLog("test", "marker"); },
     [] {
       EXPECT_TRUE(MISSES->wait_for("a"));
       EXPECT_TRUE(test::wait_for_log("Not found Key cycle.c"));
     }},
    {"LogAndTheStepCallbackOfAFlowThread", true,
     [] {
       Hooks hooks;
       hooks.log = [](const std::string& message) {
         if (!message.ends_with("marker")) return;
         inside_a();
         SetExecuteStepCallback(on_step);
         DONE.add("a");
       };
       hooks.step = [](const std::string&) {
         inside_b();
         WriteLog("test", "from the step");
         DONE.add("b");
       };
       return hooks;
     },
     [] { push_started("cell.f"); }, [] { WriteLog("test", "marker"); },
     [] { EXPECT_TRUE(test::wait_for_log("from the step")); }},
    {"KeyNotFoundAndFlowFinished", false,
     [] {
       Hooks hooks;
       hooks.missing = [](const std::string& message) {
         if (message != "a") return;
         inside_a();
         CompleteFlow("cell.other");
         DONE.add("a");
       };
       hooks.finished = [](const std::string& flow) {
         if (flow != "cell.f") return;
         inside_b();
         read_missing("b");
         DONE.add("b");
       };
       return hooks;
     },
     [] { CompleteFlow("cell.f"); }, [] { read_missing("a"); },
     [] {
       EXPECT_TRUE(MISSES->wait_for("b"));
       EXPECT_TRUE(SEEN->wait_for("finished cell.other"));
     }},
    {"KeyNotFoundAndTheFlowFinishedSetter", false,
     [] {
       Hooks hooks;
       hooks.missing = [](const std::string& message) {
         if (message != "a") return;
         inside_a();
         SetFlowFinishedCallback([](const char* flow, uint64_t, uint64_t, const char*,
                                    const char*) { SEEN->add(std::string("replaced ") + flow); });
         // Made at once within the other thread's turn, which waits for this one, with the new.
         CompleteFlow("cell.after");
         DONE.add("a");
       };
       hooks.finished = [](const std::string& flow) {
         if (flow != "cell.f") return;
         inside_b();
         read_missing("b");
         DONE.add("b");
       };
       return hooks;
     },
     [] { CompleteFlow("cell.f"); }, [] { read_missing("a"); },
     [] {
       EXPECT_TRUE(MISSES->wait_for("b"));
       EXPECT_TRUE(SEEN->wait_for("replaced cell.after"));
       EXPECT_THAT(SEEN->items(), Not(Contains("finished cell.after")));
     }},
    {"FlowIssueAndKeyNotFound", false,
     [] {
       push_started("one.f");
       push_started("two.f");
       Hooks hooks;
       hooks.missing = [](const std::string& message) {
         if (message != "a") return;
         inside_a();
         UpdatedFlowStatus("two.f", 3, "Test", "Missing");
         DONE.add("a");
       };
       hooks.issue = [](const std::string& flow) {
         if (flow != "one.f") return;
         inside_b();
         read_missing("b");
         DONE.add("b");
       };
       return hooks;
     },
     [] { UpdatedFlowStatus("one.f", 3, "Test", "Host"); }, [] { read_missing("a"); },
     [] {
       EXPECT_TRUE(MISSES->wait_for("b"));
       EXPECT_TRUE(SEEN->wait_for("issue two.f"));
       EXPECT_EQ(GetFlowStatus("two.f"), 3);
     }},
    {"TheStepCallbackOfAFlowThreadAndKeyNotFound", false,
     [] {
       Hooks hooks;
       hooks.missing = [](const std::string& message) {
         if (message != "a") return;
         inside_a();
         SetExecuteStepCallback(on_step);
         DONE.add("a");
       };
       hooks.step = [](const std::string&) {
         inside_b();
         read_missing("b");
         DONE.add("b");
       };
       return hooks;
     },
     [] { push_started("cell.f"); }, [] { read_missing("a"); },
     [] { EXPECT_TRUE(MISSES->wait_for("b")); }},
};

class Cycles : public testing::TestWithParam<Cycle> {};

TEST_P(Cycles, NeitherThreadWaitsForTheOther) {
  const Cycle& cycle = GetParam();
  if (cycle.log_callback) {
    NewLogger("test", 0, 0, 0);
    SetSysMessageCallback(on_log);
  }
  SetKeyNotFoundCallback(on_missing);
  SetExecuteStepCallback(on_step);
  SetFlowFinishedCallback(on_finished);
  SetFlowIssueCallback(on_issue);
  HOOKS->set(cycle.hooks());

  auto b = std::async(std::launch::async, cycle.raise_b);
  B_INSIDE.wait();
  auto a = std::async(std::launch::async, cycle.raise_a);
  const bool ended = DONE.wait_for_count(2).size() == 2 &&
                     a.wait_for(test::PATIENCE) == std::future_status::ready &&
                     b.wait_for(test::PATIENCE) == std::future_status::ready;
  if (!ended) {
    ADD_FAILURE() << "the two callbacks wait for each other";
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
  }
  cycle.expect();
}

INSTANTIATE_TEST_SUITE_P(Callbacks, Cycles, testing::ValuesIn(CYCLES),
                         [](const auto& info) { return std::string(info.param.name); });

// Four threads raise one kind, two of them from inside callbacks of other kinds, where they wait
// for its turn: the host never has two calls of it at once, and hears every one.
TEST(Callbacks, AKindTakesTurnsAlsoForThreadsInsideOtherCallbacks) {
  static std::atomic<int> inside = 0;
  static std::atomic<bool> overlapped = false;
  static std::atomic<int> calls = 0;
  static constexpr int READS = 100;
  static const auto reads = [] {
    for (int i = 0; i < READS; ++i) read_missing("turns");
  };
  NewLogger("test", 0, 0, 0);
  SetKeyNotFoundCallback([](const char*, const char*) {
    if (++inside > 1) overlapped = true;
    for (int turn = 0; turn < 50; ++turn) std::this_thread::yield();
    --inside;
    ++calls;
  });
  SetFlowFinishedCallback(
      [](const char*, uint64_t, uint64_t, const char*, const char*) { reads(); });
  SetSysMessageCallback([](const char*, const char* message) {
    if (std::string_view(message).ends_with("marker")) reads();
  });
  {
    std::vector<std::jthread> threads;
    threads.emplace_back(reads);
    threads.emplace_back(reads);
    threads.emplace_back([] { CompleteFlow("cell.f"); });
    threads.emplace_back([] { WriteLog("test", "marker"); });
  }
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(calls, 4 * READS);
}

// A thread inside no callback still waits for a call in progress before its setter returns.
TEST(Callbacks, ASetterOutsideEveryCallbackWaitsForTheCallInProgress) {
  static test::Latch entered(1);
  static std::atomic<bool> set = false;
  static std::atomic<bool> set_during_the_call = false;
  SetKeyNotFoundCallback([](const char*, const char* message) {
    if (message != std::string_view("slow")) return;
    entered.count_down();
    // A setter that did not wait would return in this while.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!set && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    set_during_the_call = set.load();
  });
  std::jthread reader([] { read_missing("slow"); });
  entered.wait();
  SetKeyNotFoundCallback(on_missing);
  set = true;
  reader.join();
  EXPECT_FALSE(set_during_the_call);
  read_missing("after");
  EXPECT_THAT(MISSES->items(), testing::ElementsAre("after"));
}

// Ends the test process when `ended` is false: threads that wait for each other never end.
void fail_if_hung(bool ended, const char* what) {
  if (ended) return;
  ADD_FAILURE() << what;
  std::fflush(nullptr);
  std::_Exit(EXIT_FAILURE);
}

// A callback that sits for a while on another thread, bounded, so that no wait of the test can
// depend on a library call's return.
void sit() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

// The log callback reads a missing value, whose callback reads another, which logs: with a second
// thread doing the same for a moment, each thread waits for the other's turn or is lent it, and
// the writer's line ends.
TEST(Callbacks, TwoThreadsThatLogAndReadMissingValuesInsideEachOthersCallbacksBothEnd) {
  platform::set_env("ZOLT_LOG", "debug");
  NewLogger("test", 0, 0, 0);
  SetSysMessageCallback([](const char*, const char*) { read_missing("from the log"); });
  SetKeyNotFoundCallback([](const char*, const char*) { read_missing("from the miss"); });
  static std::atomic<bool> reading = true;
  auto reader = std::async(std::launch::async, [] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) read_missing("other");
    reading = false;
  });
  auto writer = std::async(std::launch::async, [] {
    while (reading) WriteLog("test", "marker");
  });
  fail_if_hung(writer.wait_for(test::PATIENCE) == std::future_status::ready &&
                   reader.wait_for(test::PATIENCE) == std::future_status::ready,
               "the writer's line never ends");
}

// Lines written inside a callback, while another thread is in the log callback and after, reach
// the host before the writer goes on, on the writer's thread.
TEST(Callbacks, ALineWrittenInsideACallbackWhileTheLogCallbackIsBusyReachesTheHostAtOnce) {
  NewLogger("test", 0, 0, 0);
  static std::atomic<std::thread::id> writer;
  static std::atomic<bool> on_the_writers_thread = false;
  static test::Latch logging(1);
  SetSysMessageCallback([](const char* level, const char* message) {
    if (std::string_view(message).ends_with("slow")) {
      logging.count_down();
      sit();
    }
    if (std::string_view(message).ends_with("inside")) {
      on_the_writers_thread = std::this_thread::get_id() == writer.load();
    }
    LOG_LINES->add(std::string(level) + " " + message);
  });
  static std::atomic<bool> heard_inside = false;
  SetKeyNotFoundCallback([](const char*, const char*) {
    writer = std::this_thread::get_id();
    logging.wait();
    // For longer than the other thread's call: a line must not wait for this callback's end.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) WriteLog("test", "inside");
    const auto lines = LOG_LINES->items();
    heard_inside = std::any_of(lines.begin(), lines.end(),
                               [](const std::string& line) { return line.ends_with(" inside"); });
  });
  auto slow = std::async(std::launch::async, [] { WriteLog("test", "slow"); });
  read_missing("a");
  EXPECT_TRUE(heard_inside);
  EXPECT_TRUE(on_the_writers_thread);
  fail_if_hung(slow.wait_for(test::PATIENCE) == std::future_status::ready, "the log hangs");
}

// A flow stopped and started again from inside a callback, while another thread is in the issue
// callback, reaches the host in that order.
TEST(Callbacks, AStopAndARestartFromInsideACallbackReachTheHostInTheirOrder) {
  static test::Latch issuing(1);
  SetExecuteStepCallback(on_step);
  SetFlowIssueCallback([](const char* flow, uint64_t, int32_t, const char*, int32_t, const char*) {
    if (flow == std::string_view("slow.f")) {
      issuing.count_down();
      sit();
    }
    SEEN->add(std::string("issue ") + flow);
  });
  SetFlowOccuredCallback([](const char* flow, uint64_t, int32_t, const char*) {
    SEEN->add(std::string("occurred ") + flow);
  });
  push_started("slow.f");
  push_started("cell.f");
  SetKeyNotFoundCallback([](const char*, const char*) {
    issuing.wait();
    EXPECT_EQ(UpdatedFlowStatus("cell.f", 3, "Panel", "Stop"), 1);
    EXPECT_EQ(UpdatedFlowStatus("cell.f", 2, "Panel", "Start"), 1);
  });
  SEEN->take();
  auto stop = std::async(std::launch::async,
                         [] { return UpdatedFlowStatus("slow.f", 3, "Panel", "Stop"); });
  read_missing("a");
  EXPECT_EQ(stop.get(), 1);
  const auto seen = SEEN->items();
  const auto stopped = std::find(seen.begin(), seen.end(), "issue cell.f");
  const auto started = std::find(seen.begin(), seen.end(), "occurred cell.f");
  ASSERT_NE(stopped, seen.end());
  ASSERT_NE(started, seen.end());
  EXPECT_LT(stopped, started);
}

// A model registered from inside a callback, while another thread is in the model-update
// callback, is told to the host before `RegisterModel` returns.
TEST(Callbacks, AModelRegisteredInsideACallbackIsToldBeforeRegisterModelReturns) {
  standin::Server server;
  ASSERT_EQ(InitZolt("press"), 0);
  static test::Latch updating(1);
  SetModelUpdateCallback([](const char*, const char* name, const FfiModelEntry*, uint32_t) {
    if (name == std::string_view("Slow")) {
      updating.count_down();
      sit();
    }
    SEEN->add(std::string("model ") + name);
  });
  static std::atomic<int32_t> registered = 0;
  static std::atomic<bool> told_first = false;
  SetKeyNotFoundCallback([](const char*, const char*) {
    updating.wait();
    const FfiModelEntry entries[] = {{"Speed", "Line1.Speed"}};
    registered = RegisterModel("Line1.Main", "Mixer", entries, 1);
    const auto seen = SEEN->items();
    told_first = std::find(seen.begin(), seen.end(), "model Mixer") != seen.end();
  });
  auto slow = std::async(std::launch::async, [] {
    const FfiModelEntry entries[] = {{"Speed", "Line1.Speed"}};
    return RegisterModel("Line1.Main", "Slow", entries, 1);
  });
  read_missing("a");
  EXPECT_EQ(registered, 1);
  EXPECT_TRUE(told_first);
  EXPECT_EQ(slow.get(), 1);
}

// A step run from inside a callback while another flow's step callback is under way waits for its
// turn and runs, on its own thread; one whose run ends while it waits is not run and records
// nothing.
TEST(Callbacks, AStepRunFromInsideACallbackWaitsForTheStepCallbackAndRuns) {
  NewLogger("test", 0, 0, 0);
  SetSysMessageCallback(on_log);
  static std::atomic<std::thread::id> reader;
  static std::atomic<bool> on_the_readers_thread = false;
  static std::atomic<bool> stop_while_waiting = false;
  static test::Latch stepping[] = {test::Latch(1), test::Latch(1)};
  SetExecuteStepCallback([](const char* flow, int32_t step) {
    SEEN->add(std::string(flow) + " " + std::to_string(step));
    if (flow == std::string_view("b.f") && step == 1) {
      on_the_readers_thread = std::this_thread::get_id() == reader.load();
    }
    if (flow != std::string_view("a.f")) return 1;
    stepping[stop_while_waiting ? 1 : 0].count_down();
    // Until the reader has asked for its step, bounded: the reader's call is what it waits for.
    (void)test::wait_for_log("[FFI] ExecuteStep: flow=b.f");
    sit();
    if (stop_while_waiting) UpdatedFlowStatus("b.f", 3, "Panel", "Stop");
    return 1;
  });
  static std::atomic<int32_t> answer = 0;
  SetKeyNotFoundCallback([](const char*, const char*) {
    reader = std::this_thread::get_id();
    answer = ExecuteStep("b.f", 1);
  });
  const std::string spec = R"({"name":"b.f","steps":[{"NM":"One","IDX":1},{"NM":"Two","IDX":2}]})";
  for (const bool stop : {false, true}) {
    stop_while_waiting = stop;
    LOG_LINES->take();
    SEEN->take();
    ASSERT_EQ(PushFlow(nullptr, "repo", "b.f", spec.c_str()), 1);
    ASSERT_EQ(UpdatedFlowStatus("b.f", 2, "Test", "Host"), 1);
    // Once the run's first step is over, a request to run it again is answered without a call.
    ASSERT_TRUE(SEEN->wait_for("b.f 0"));
    ASSERT_TRUE(test::eventually([] { return ExecuteStep("b.f", 0) == 1; }));
    SEEN->take();
    push_started("a.f");
    stepping[stop ? 1 : 0].wait();
    read_missing("a");
    if (!stop) {
      EXPECT_EQ(answer, 1);
      EXPECT_THAT(SEEN->items(), Contains("b.f 1"));
      EXPECT_TRUE(on_the_readers_thread);
    } else {
      EXPECT_EQ(answer, -1);
      EXPECT_THAT(SEEN->items(), Not(Contains("b.f 1")));
      EXPECT_EQ(GetFlowStatus("b.f"), 3);
    }
    ASSERT_TRUE(test::eventually([] { return GetFlowStatus("a.f") == 2; }));
    CompleteFlow("a.f");
    UpdatedFlowStatus("b.f", 3, "Test", "Reset");
  }
}

// A login made inside a callback, while another thread is in the session-changed callback, reaches
// the host before the logout that another thread makes after it: the host never believes an
// operator is logged in while the library says no one is.
TEST(Callbacks, ALoginFromInsideACallbackReachesTheHostBeforeTheLogoutAfterIt) {
  standin::Server server;
  ASSERT_EQ(InitZolt("press"), 0);
  ASSERT_TRUE(SessionSignup("first", "secret-1", "First", 1));
  ASSERT_TRUE(SessionSignup("op", "secret-2", "Op", 2));
  static test::Latch changing(1);
  static test::Latch logged_in(1);
  SetSessionChangedCallback([](const char* user, uint32_t, uint32_t event) {
    if (user == std::string_view("first") && event == 0) {
      changing.count_down();
      sit();
    }
    SEEN->add(std::string(user) + (event == 0 ? " in" : " out"));
  });
  SetKeyNotFoundCallback([](const char*, const char*) {
    changing.wait();
    EXPECT_TRUE(SessionLogin("op", "secret-2"));
    logged_in.count_down();
    // Bounded: the logout is told while this callback is still under way.
    (void)SEEN->wait_for("op out");
  });
  auto first = std::async(std::launch::async, [] { return SessionLogin("first", "secret-1"); });
  auto logout = std::async(std::launch::async, [] {
    logged_in.wait();
    SessionLogout();
  });
  read_missing("a");
  EXPECT_TRUE(first.get());
  logout.get();
  EXPECT_FALSE(SessionIsAuthenticated());
  const auto seen = SEEN->items();
  EXPECT_EQ(std::vector<std::string>(std::find(seen.begin(), seen.end(), "op in"), seen.end()),
            (std::vector<std::string>{"op in", "op out"}));
}

// A flow started from inside a callback, while another thread is in the occurred callback, is
// told as occurred before its run's step and end reach the host.
TEST(Callbacks, AFlowStartedFromInsideACallbackIsToldAsOccurredBeforeItsStepAndEnd) {
  static test::Latch occurring(1);
  SetFlowOccuredCallback([](const char* flow, uint64_t, int32_t, const char*) {
    if (flow == std::string_view("slow.f")) {
      occurring.count_down();
      sit();
    }
    SEEN->add(std::string("occurred ") + flow);
  });
  SetExecuteStepCallback([](const char* flow, int32_t) {
    SEEN->add(std::string("step ") + flow);
    if (flow == std::string_view("cell.f")) CompleteFlow(flow);
    return 1;
  });
  SetFlowFinishedCallback(on_finished);
  auto slow = std::async(std::launch::async, [] { push_started("slow.f"); });
  SetKeyNotFoundCallback([](const char*, const char*) {
    occurring.wait();
    push_started("cell.f");
    // Bounded: on its own the run goes on to its end while this callback is still under way.
    (void)SEEN->wait_for("finished cell.f");
  });
  read_missing("a");
  slow.get();
  ASSERT_TRUE(SEEN->wait_for("finished cell.f"));
  std::vector<std::string> cell;
  for (const std::string& item : SEEN->items()) {
    if (item.ends_with(" cell.f")) cell.push_back(item);
  }
  EXPECT_THAT(cell, testing::ElementsAre("occurred cell.f", "step cell.f", "finished cell.f"));
}

// A step callback that writes a value bound to a package's SET method, while another thread is in
// the request-set callback, sees the host's request-set call made for it while it waits, bounded.
TEST(Callbacks, AWriteInsideAStepCallbackReachesTheRequestSetCallbackOnceItIsFree) {
  standin::Server server;
  GetMemoryRegionsResponse regions;
  regions.set_success(true);
  for (const char* key : {"Line1.Speed", "Line1.Other"}) {
    MemoryRegionInfo& region = *regions.add_regions();
    region.set_key(key);
    region.set_offset(key == std::string_view("Line1.Speed") ? 0 : 4);
    region.set_length(4);
    region.set_datatype(11);
    region.set_pkg("Dryer.Write");
  }
  server.grpc.answer(standin::Method::GetMemoryRegions, standin::Reply::of(regions));
  test::capture_statuses();
  const std::string write = R"({\"NM\":\"Write\",\"AT\":0,\"DT\":2,\"PF\":0,\"PK\":[]})";
  const std::string spec = R"({"get":"[]","set":"[)" + write + R"(]"})";
  ASSERT_EQ(PushPackage(nullptr, "repo", "Dryer", spec.c_str()), 1);
  ASSERT_EQ(InitZolt("press"), 0);
  ASSERT_EQ(Execute("press", ""), 1);
  ASSERT_TRUE(test::STATUSES->wait_for("Synchronized"));

  static test::Latch setting(1);
  SetRequestSetCallback([](const char* group, const char* message, const char* value, const char*,
                           const char* method, const char*) {
    if (message == std::string_view("Other")) {
      setting.count_down();
      sit();
    }
    SEEN->add(std::string(group) + "." + message + "=" + value + " " + method);
  });
  static std::atomic<bool> seen_inside = false;
  static test::Latch checked(1);
  SetExecuteStepCallback([](const char* flow, int32_t) {
    if (flow != std::string_view("cell.f")) return 1;
    setting.wait();
    EXPECT_EQ(Set("Line1", "Speed", "2", 0), 1);
    // For longer than the other thread's call, and no longer.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!seen_inside && std::chrono::steady_clock::now() < until) {
      const auto seen = SEEN->items();
      seen_inside = std::find(seen.begin(), seen.end(), "Line1.Speed=2 Write") != seen.end();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    checked.count_down();
    return 1;
  });
  auto other = std::async(std::launch::async, [] { return Set("Line1", "Other", "1", 0); });
  push_started("cell.f");
  EXPECT_EQ(other.get(), 1);
  checked.wait();
  EXPECT_TRUE(seen_inside);
  EXPECT_TRUE(SEEN->wait_for("Line1.Speed=2 Write"));
  DisconnectGrpcClient();
}

// A flow callback carries the caller texts of the call that caused it: not those of a call that a
// log callback made meanwhile, nor those that an earlier call left on a flow thread.
TEST(Callbacks, AFlowCallbackCarriesTheContextOfTheCallThatCausedIt) {
  platform::set_env("ZOLT_LOG", "debug");
  NewLogger("test", 0, 0, 0);
  static std::atomic<bool> stopping = false;
  static std::atomic<bool> called_from_log = false;
  SetSysMessageCallback([](const char*, const char* message) {
    const bool that_line =
        std::string_view(message).find("calling handle_status_side_effects: flow=one.f") !=
        std::string_view::npos;
    if (!that_line || !stopping || called_from_log.exchange(true)) {
      return;
    }
    UpdatedFlowStatus("ghost", 0, "Log", "Callback");
  });
  static constinit Lazy<test::Recorder<std::string>> contexts;
  SetFlowIssueCallback(
      [](const char* flow, uint64_t, int32_t, const char*, int32_t, const char* context) {
        contexts->add(std::string(flow) + " " + context);
      });
  SetFlowFinishedCallback(
      [](const char* flow, uint64_t, uint64_t, const char*, const char* context) {
        contexts->add(std::string(flow) + " " + context);
      });
  SetExecuteStepCallback([](const char* flow, int32_t) {
    if (flow == std::string_view("two.f")) {
      UpdatedFlowStatus("ghost", 0, "Step", "Callback");
      CompleteFlow("other");
    }
    return 1;
  });
  push_started("one.f");
  stopping = true;
  ASSERT_EQ(UpdatedFlowStatus("one.f", 3, "Panel", "Stop"), 1);
  EXPECT_TRUE(called_from_log);
  push_started("two.f");
  EXPECT_THAT(contexts->wait_for_count(2), testing::ElementsAre("one.f Panel.Stop", "other "));
}

}  // namespace
}  // namespace zolt
