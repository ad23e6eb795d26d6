// Two host threads, each inside a callback of its own kind, that call functions which raise the
// other's kind or replace its function. Neither may wait for the other, and each kind still takes
// turns.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include <gmock/gmock.h>

#include "platform/process.h"
#include "support/host_log.h"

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
         // Held back while the other thread is inside the old function, and made with the new.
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

// Four threads raise one kind, two of them from inside callbacks of other kinds, where its slot is
// only tried: the host never has two calls of it at once, and hears every one.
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

// A step that a thread inside a callback runs while another thread is inside the step callback
// answers as a busy flow does.
TEST(Callbacks, AStepRunFromInsideACallbackWhileTheStepCallbackIsBusyGetsMinus200) {
  NewLogger("test", 0, 0, 0);
  SetSysMessageCallback(on_log);
  static std::atomic<int32_t> answer = 0;
  static test::Latch answered(1);
  SetExecuteStepCallback([](const char* flow, int32_t step) {
    SEEN->add(std::string(flow) + " " + std::to_string(step));
    if (flow != std::string_view("a.f")) return 1;
    B_INSIDE.count_down();
    answered.wait();
    return 1;
  });
  SetKeyNotFoundCallback([](const char*, const char*) {
    answer = ExecuteStep("b.f", 1);
    answered.count_down();
  });
  const std::string spec = R"({"name":"b.f","steps":[{"NM":"One","IDX":1},{"NM":"Two","IDX":2}]})";
  ASSERT_EQ(PushFlow(nullptr, "repo", "b.f", spec.c_str()), 1);
  ASSERT_EQ(UpdatedFlowStatus("b.f", 2, "Test", "Host"), 1);
  // Once its first step is over, a request to run it again is answered without a call.
  ASSERT_TRUE(test::eventually([] { return ExecuteStep("b.f", 0) == 1; }));
  push_started("a.f");
  B_INSIDE.wait();
  std::jthread reader([] { read_missing("a"); });
  std::thread([] {
    // Else the reader would wait for the step callback, which waits for the reader.
    std::this_thread::sleep_for(test::PATIENCE);
    answered.count_down();
  }).detach();
  answered.wait();
  EXPECT_EQ(answer, -200);
  EXPECT_TRUE(test::wait_for_log("step callback busy on another thread"));
  EXPECT_THAT(SEEN->items(), Not(Contains("b.f 1")));
  // The step was not run, and runs when the host says that its callback has returned.
  EXPECT_EQ(StepCallCompleted("b.f", 1), 1);
  EXPECT_TRUE(SEEN->wait_for("b.f 1"));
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
