// The watcher values of the per-step report, read from a real shared memory when a run ends.
#include <nlohmann/json.hpp>

#include "host.h"
#include "memory/storage.h"
#include "model/bindings.h"
#include "standin/os.h"

namespace zolt::test {
namespace {

constexpr int32_t SIGNED_32 = 11;
constexpr int32_t TEXT = 2;
constexpr int32_t FLOAT_64 = 14;

class StepReport : public testing::Test {
 protected:
  StepReport() {
    register_flow_callbacks();
    EXPECT_EQ(OpenSharedMemoryMap(nullptr), 1);
    EXPECT_TRUE(memory::create_memory_group("Line1"));
    EXPECT_EQ(AddMessageToGroup("Line1", "Speed", 0, 4, SIGNED_32, 0, 0, ""), 1);
    EXPECT_EQ(AddMessageToGroup("Line1", "Name", 8, 16, TEXT, 0, 0, ""), 1);
    EXPECT_EQ(AddMessageToGroup("Line1", "Temp", 24, 8, FLOAT_64, 0, 0, ""), 1);
    for (const auto& [message, value] : {std::pair{"Speed", "1500"}, {"Name", "Ready"}}) {
      EXPECT_EQ(Set("Line1", message, value, 0), 1);
    }
    EXPECT_EQ(Set("Line1", "Temp", "21.5", 0), 1);
    model::cache_binding("Mixer.Speed", "Line1.Speed");
    model::cache_binding("Mixer.Odd", "Line1.Speed.x");
  }

  standin::SharedMemory memory_;
};

TEST_F(StepReport, CarriesTheValuesBehindTheWatcherKeysWhenTheRunEnds) {
  const char* spec = R"({"name":"mix.line","steps":[{"NM":"Mix","IDX":7,
    "WATCHER_COMPARES":[
      {"key":"Line1.Speed","op":">","value":"1000","or":false},
      {"key":"Line1.Temp","op":"<","value":"1.5","or":true},
      {"key":"Line1.Name","op":"!=","value":"@Nowhere","or":false},
      {"key":"@Odd","op":"=","value":"Line1.Torque","or":false},
      {"key":"Line1.Speed.extra","op":"<","value":"-2.5e3","or":false},
      {"key":"@Missing","op":">","value":"Line1.Temp","or":false},
      {"key":"@Speed","op":"==","value":"@Speed","or":false}],
    "WATCHER_ACTIONS":[
      {"target":"Line1.Name","value":"x"},
      {"target":"Plain","value":"y"},
      {"target":"@Speed","value":"z"}]}]})";
  ASSERT_EQ(PushFlow(nullptr, "repo", "mix.line", spec), 1);
  ASSERT_EQ(set_status("mix.line", 2), 1);
  ASSERT_TRUE(wait_for_step("mix.line", 0));
  // A value that changes while the step runs is read when the report is built.
  ASSERT_EQ(Set("Line1", "Speed", "1600", 0), 1);
  EXPECT_EQ(MoveToNextStep("mix.line", "Mix"), -1);
  EXPECT_EQ(StepCallCompleted("mix.line", 0), 1);

  const auto ends = FLOW_ENDS->wait_for_count(1);
  ASSERT_EQ(ends.size(), 1U);
  const auto report = nlohmann::ordered_json::parse(ends[0].report);
  ASSERT_EQ(report.size(), 1U);
  EXPECT_EQ(report[0]["Index"], 7);
  // The model key "@Speed" names the same value as the first compare: one member, in the first
  // one's place, with the later text.
  const nlohmann::ordered_json compares = {
      {"Line1.Speed", "1600 == Line1.Speed:1600"}, {"Line1.Temp", "21.5 < 1.5"},
      {"Line1.Name", "Ready != @Nowhere"},         {"Line1.Speed.x", " = Line1.Torque"},
      {"Line1.Speed.extra", "1600 < -2.5e3"},      {"@Missing", " > Line1.Temp:21.5"}};
  EXPECT_EQ(report[0]["WatcherCompareValue"].dump(), compares.dump());
  const nlohmann::ordered_json actions = {
      {"Line1.Name", "Ready"}, {"Plain", ""}, {"Line1.Speed", "1600"}};
  EXPECT_EQ(report[0]["WatcherActionValue"].dump(), actions.dump());
}

// Only the steps with start and end times are shown, in list order, under their own IDX.
TEST_F(StepReport, LeavesOutTheStepsThatHaveNoTimes) {
  push_flow("gap.line", {"A", "B", "C"});
  ASSERT_EQ(set_status("gap.line", 2), 1);
  ASSERT_TRUE(wait_for_step("gap.line", 0));
  EXPECT_EQ(move_on("gap.line", "A"), 1);  // once the first step has let go of the flow
  EXPECT_EQ(StepCallCompleted("gap.line", 0), 1);
  EXPECT_EQ(MoveToStep("gap.line", "C"), 1);  // B is left unreported
  EXPECT_EQ(MoveToNextStep("gap.line", "C"), -1);
  const auto ends = FLOW_ENDS->wait_for_count(1);
  ASSERT_EQ(ends.size(), 1U);
  const auto report = nlohmann::json::parse(ends[0].report);
  ASSERT_EQ(report.size(), 2U);
  EXPECT_EQ(report[0]["Index"], 10);
  EXPECT_EQ(report[1]["Index"], 30);

  // A run stopped before any step had its times reports none.
  push_flow("bare.line", {"A"});
  ASSERT_EQ(set_status("bare.line", 2), 1);
  ASSERT_TRUE(wait_for_step("bare.line", 0));
  ASSERT_EQ(set_status("bare.line", 3), 1);
  const auto issues = FLOW_ISSUES->wait_for_count(1);
  ASSERT_EQ(issues.size(), 1U);
  EXPECT_EQ(issues[0].report, "[]");
}

}  // namespace
}  // namespace zolt::test
