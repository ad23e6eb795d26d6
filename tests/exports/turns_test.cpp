// Every pair of callback kinds raised from inside each other on two threads: a thread inside a
// callback of kind B raises kind A (or replaces A's function first) while the other thread, inside
// A, raises B. Neither hangs, nothing is held back, and every call is made on the thread that
// raised it, before its raise returns.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "platform/process.h"
#include "standin/server.h"
#include "support/host_log.h"

namespace zolt {
namespace {

enum class Kind { Log, Missing, Step, Finished, Issue, Occurred, Model };
constexpr Kind KINDS[] = {Kind::Log,   Kind::Missing,  Kind::Step, Kind::Finished,
                          Kind::Issue, Kind::Occurred, Kind::Model};

std::string name_of(Kind kind) {
  switch (kind) {
    case Kind::Log: return "Log";
    case Kind::Missing: return "KeyNotFound";
    case Kind::Step: return "Step";
    case Kind::Finished: return "FlowFinished";
    case Kind::Issue: return "FlowIssue";
    case Kind::Occurred: return "FlowOccured";
    case Kind::Model: return "ModelUpdate";
  }
  return "";
}

struct Pair {
  Kind a;
  Kind b;
  bool replace;  // the inner action replaces the other kind's function before it raises it
  // ZOLT_LOG: at "debug" nearly every export also logs from inside each callback.
  const char* level = "info";
};
Pair PAIR;

// The flow that carries a tag for a flow kind; its controller is the tag, so that no two of them
// keep each other from running.
std::string flow_of(Kind kind, const std::string& tag) {
  switch (kind) {
    case Kind::Step: return tag + ".step";
    case Kind::Finished: return tag + ".finished";
    case Kind::Issue: return tag + ".issue";
    default: return tag + ".occurred";
  }
}

struct Heard {
  Kind kind;
  std::string tag;
  std::thread::id thread;
  bool replaced;
  bool operator==(const Heard&) const = default;
};
constinit Lazy<test::Recorder<Heard>> HEARD;
constinit Lazy<test::Recorder<std::string>> FIRST_STEPS;
std::atomic<bool> B_INSIDE = false;
std::atomic<bool> A_INSIDE = false;
// Whether each inner call reached the host, through the expected function, on its thread.
std::atomic<bool> B_INNER_HEARD = false;
std::atomic<bool> A_INNER_HEARD = false;

void push(const std::string& flow, bool start) {
  const std::string spec =
      R"({"name":")" + flow + R"(","steps":[{"NM":"One","IDX":1},{"NM":"Two","IDX":2}]})";
  ASSERT_EQ(PushFlow(nullptr, "repo", flow.c_str(), spec.c_str()), 1);
  if (start) {
    ASSERT_EQ(UpdatedFlowStatus(flow.c_str(), 2, "Test", "Host"), 1);
  }
}

void prepare(Kind kind, const std::string& tag) {
  const std::string flow = flow_of(kind, tag);
  if (kind == Kind::Step) {
    push(flow, true);
    // Once the run's first step is over, a request to run it again is answered without a call.
    ASSERT_TRUE(FIRST_STEPS->wait_for(flow));
    ASSERT_TRUE(test::eventually([&] { return ExecuteStep(flow.c_str(), 0) == 1; }));
  } else if (kind == Kind::Issue) {
    push(flow, true);
  } else if (kind == Kind::Occurred) {
    push(flow, false);
  }
}

void raise(Kind kind, const std::string& tag) {
  const std::string flow = flow_of(kind, tag);
  switch (kind) {
    case Kind::Log: WriteLog("test", ("pair#" + tag).c_str()); break;
    case Kind::Missing: {
      char* out = nullptr;
      (void)Get("pair", tag.c_str(), &out);
      break;
    }
    case Kind::Step: EXPECT_EQ(ExecuteStep(flow.c_str(), 1), 1); break;
    case Kind::Finished: CompleteFlow(flow.c_str()); break;
    case Kind::Issue: EXPECT_EQ(UpdatedFlowStatus(flow.c_str(), 3, "Test", "Stop"), 1); break;
    case Kind::Occurred: EXPECT_EQ(UpdatedFlowStatus(flow.c_str(), 2, "Test", "Start"), 1); break;
    case Kind::Model: {
      const FfiModelEntry entries[] = {{"Speed", "Line1.Speed"}};
      EXPECT_EQ(RegisterModel("Line1.Main", tag.c_str(), entries, 1), 1);
      break;
    }
  }
}

void set_callback(Kind kind, bool replaced);

// The other thread's wait for its callback is bounded: that thread may first wait for this one.
void wait_bounded(const std::atomic<bool>& flag) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!flag && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Raises `kind` with `tag`, after replacing its function when the pair says so, and answers
// whether the host heard it before the raise returned, on this thread, through that function.
bool raise_inner(Kind kind, const std::string& tag) {
  if (PAIR.replace) set_callback(kind, true);
  raise(kind, tag);
  const Heard expected{kind, tag, std::this_thread::get_id(), PAIR.replace};
  const auto heard = HEARD->items();
  return std::find(heard.begin(), heard.end(), expected) != heard.end();
}

void heard(Kind kind, const std::string& tag, bool replaced) {
  HEARD->add({kind, tag, std::this_thread::get_id(), replaced});
  if (kind == PAIR.b && tag == "b-outer") {
    B_INSIDE = true;
    wait_bounded(A_INSIDE);
    B_INNER_HEARD = raise_inner(PAIR.a, "b-inner");
  } else if (kind == PAIR.a && tag == "a-outer") {
    A_INSIDE = true;
    A_INNER_HEARD = raise_inner(PAIR.b, "a-inner");
  }
}

// The tag after `prefix`, or none.
std::optional<std::string> tag_after(std::string_view text, std::string_view prefix) {
  const size_t at = text.find(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(at + prefix.size()));
}
// The tag of a flow of that kind, or none.
std::optional<std::string> tag_of(std::string_view flow, std::string_view kind) {
  if (!flow.ends_with(kind) || flow.size() <= kind.size()) return std::nullopt;
  return std::string(flow.substr(0, flow.size() - kind.size()));
}

template <bool REPLACED>
void on_log(const char*, const char* message) {
  if (const auto tag = tag_after(message, "pair#")) heard(Kind::Log, *tag, REPLACED);
}
template <bool REPLACED>
void on_missing(const char* group, const char* message) {
  if (group == std::string_view("pair")) heard(Kind::Missing, message, REPLACED);
}
template <bool REPLACED>
int32_t on_step(const char* flow, int32_t step) {
  if (step == 0) FIRST_STEPS->add(flow);
  if (const auto tag = tag_of(flow, ".step"); tag && step == 1) heard(Kind::Step, *tag, REPLACED);
  return 1;
}
template <bool REPLACED>
void on_finished(const char* flow, uint64_t, uint64_t, const char*, const char*) {
  if (const auto tag = tag_of(flow, ".finished")) heard(Kind::Finished, *tag, REPLACED);
}
template <bool REPLACED>
void on_issue(const char* flow, uint64_t, int32_t, const char*, int32_t, const char*) {
  if (const auto tag = tag_of(flow, ".issue")) heard(Kind::Issue, *tag, REPLACED);
}
template <bool REPLACED>
void on_occurred(const char* flow, uint64_t, int32_t, const char*) {
  if (const auto tag = tag_of(flow, ".occurred")) heard(Kind::Occurred, *tag, REPLACED);
}
template <bool REPLACED>
void on_model(const char*, const char* name, const FfiModelEntry*, uint32_t) {
  heard(Kind::Model, name, REPLACED);
}

template <bool REPLACED>
void set_callback_as(Kind kind) {
  switch (kind) {
    case Kind::Log: SetSysMessageCallback(on_log<REPLACED>); break;
    case Kind::Missing: SetKeyNotFoundCallback(on_missing<REPLACED>); break;
    case Kind::Step: SetExecuteStepCallback(on_step<REPLACED>); break;
    case Kind::Finished: SetFlowFinishedCallback(on_finished<REPLACED>); break;
    case Kind::Issue: SetFlowIssueCallback(on_issue<REPLACED>); break;
    case Kind::Occurred: SetFlowOccuredCallback(on_occurred<REPLACED>); break;
    case Kind::Model: SetModelUpdateCallback(on_model<REPLACED>); break;
  }
}
void set_callback(Kind kind, bool replaced) {
  replaced ? set_callback_as<true>(kind) : set_callback_as<false>(kind);
}

std::vector<Pair> all_pairs() {
  std::vector<Pair> pairs;
  for (const char* level : {"info", "debug", "off"}) {
    // Above INFO, the host hears no line that `WriteLog` writes.
    const bool logs = level != std::string_view("off");
    for (const bool replace : {false, true}) {
      for (const Kind a : KINDS) {
        for (const Kind b : KINDS) {
          if (a == b || (!logs && (a == Kind::Log || b == Kind::Log))) continue;
          pairs.push_back({a, b, replace, level});
        }
      }
    }
  }
  return pairs;
}

class Pairs : public testing::TestWithParam<Pair> {};

TEST_P(Pairs, BothThreadsEndAndEachCallIsMadeOnItsOwnThreadAtOnce) {
  PAIR = GetParam();
  platform::set_env("ZOLT_LOG", PAIR.level);
  std::optional<standin::Server> server;
  if (PAIR.a == Kind::Model || PAIR.b == Kind::Model) {
    server.emplace();
    ASSERT_EQ(InitZolt("press"), 0);
  }
  NewLogger("test", 0, 0, 0);
  for (const Kind kind : KINDS) set_callback(kind, false);
  for (const char* tag : {"b-outer", "b-inner"}) prepare(tag[2] == 'o' ? PAIR.b : PAIR.a, tag);
  for (const char* tag : {"a-outer", "a-inner"}) prepare(tag[2] == 'o' ? PAIR.a : PAIR.b, tag);

  auto b = std::async(std::launch::async, [] { raise(PAIR.b, "b-outer"); });
  wait_bounded(B_INSIDE);
  auto a = std::async(std::launch::async, [] { raise(PAIR.a, "a-outer"); });
  if (a.wait_for(test::PATIENCE) != std::future_status::ready ||
      b.wait_for(test::PATIENCE) != std::future_status::ready) {
    ADD_FAILURE() << "the two threads wait for each other";
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
  }
  EXPECT_TRUE(B_INNER_HEARD);
  EXPECT_TRUE(A_INNER_HEARD);
}

INSTANTIATE_TEST_SUITE_P(Callbacks, Pairs, testing::ValuesIn(all_pairs()), [](const auto& info) {
  const Pair& pair = info.param;
  const std::string_view given = pair.level;
  const std::string level = given == "info" ? "" : given == "debug" ? "AtDebug" : "WithLogOff";
  return name_of(pair.a) + "Inside" + name_of(pair.b) + (pair.replace ? "WithItsSetter" : "") +
         level;
});

}  // namespace
}  // namespace zolt
