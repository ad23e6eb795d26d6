#include "callbacks/callbacks.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "support/waiting.h"

namespace zolt::callbacks {
namespace {

using testing::ElementsAre;

constinit Lazy<test::Recorder<std::string>> SEEN;

TEST(Callbacks, ANestedCallIsDeliveredAndLeavesTheOuterTextsAlone) {
  REQUEST_CALLBACK.set([](const char* key, const char* value) {
    if (key == std::string_view("outer")) {
      invoke_request_callback("inner", std::string(10'000, 'x'));
      REQUEST_CALLBACK.set(nullptr);
    }
    SEEN->add(std::string(key) + "=" + value);
  });
  invoke_request_callback("outer", std::string_view("a\0b", 3));
  invoke_request_callback("after", "the callback removed itself");
  EXPECT_THAT(SEEN->items(), ElementsAre("inner=" + std::string(10'000, 'x'), "outer=a?b"));
}

TEST(Callbacks, ASetterWaitsForTheCallInProgress) {
  static test::Latch entered(1);
  static test::Latch setting(1);
  REQUEST_CALLBACK.set([](const char*, const char*) {
    entered.count_down();
    setting.wait();
    for (int turn = 0; turn < 1000; ++turn) std::this_thread::yield();
    SEEN->add("returned");
  });
  const std::jthread caller([] { invoke_request_callback("", ""); });
  entered.wait();
  setting.count_down();
  REQUEST_CALLBACK.set(nullptr);
  EXPECT_THAT(SEEN->items(), ElementsAre("returned"));
}

TEST(Callbacks, TheStepAnswerComesBackAndTheContextIsTheCallers) {
  {
    const Turn turn = take_execute_step_turn();
    EXPECT_EQ(invoke_execute_step_callback(turn, "f", 3), tl::unexpected(NoAnswer::Unset));
  }
  EXECUTE_STEP_CALLBACK.set([](const char*, int32_t index) { return -index; });
  const Turn turn = take_execute_step_turn();
  EXPECT_EQ(invoke_execute_step_callback(turn, "f", 3), -3);

  FLOW_OCCURED_CALLBACK.set(
      [](const char*, uint64_t, int32_t, const char* context) { SEEN->add(context); });
  invoke_flow_occured_callback("f", 0, 2, callback_context("Panel", "Start"));
  invoke_flow_occured_callback("f", 0, 2, {});
  EXPECT_THAT(SEEN->items(), ElementsAre("Panel.Start", ""));
}

// Three threads, each inside a call of its own kind, each cause the next kind round a circle.
// The last to wait closes the circle and is lent its turn: all three end, every call comes on the
// thread that caused it, and the host code of a kind never runs on two threads at once, because the
// holder of a lent turn stays parked until the lent call has returned.
using Hook = void (*)(int);
constinit CallbackSlot<Hook> RING[3];
std::atomic<int> RUNNING[3];
std::atomic<bool> OVERLAPPED = false;
std::atomic<int> INSIDE = 0;
constinit Lazy<test::Recorder<std::string>> INNER;

void run_host_code(int kind) {
  if (++RUNNING[kind] > 1) OVERLAPPED = true;
  std::this_thread::yield();
  --RUNNING[kind];
}

void on_ring(int call) {
  const int kind = call / 2;
  run_host_code(kind);
  if (call % 2 == 1) {
    INNER->add(std::to_string(kind));
    return;
  }
  ++INSIDE;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (INSIDE < 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  const int next = (kind + 1) % 3;
  RING[next].invoke(next * 2 + 1);
  run_host_code(kind);
}

TEST(Callbacks, ACircleOfThreeThreadsIsBrokenByLendingOneTurn) {
  for (auto& slot : RING) slot.set(on_ring);
  {
    std::vector<std::jthread> threads;
    for (int kind = 0; kind < 3; ++kind) {
      threads.emplace_back([kind] { RING[kind].invoke(kind * 2); });
    }
  }
  EXPECT_THAT(INNER->items(), testing::UnorderedElementsAre("0", "1", "2"));
  EXPECT_FALSE(OVERLAPPED);
}

}  // namespace
}  // namespace zolt::callbacks
