#include "callbacks/callbacks.h"

#include <thread>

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

}  // namespace
}  // namespace zolt::callbacks
