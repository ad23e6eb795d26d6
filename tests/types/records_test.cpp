// The JSON records that the host hands in: strict reading, both forms, and where a refusal stops.
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "types/enum_spec.h"
#include "types/flow_spec.h"
#include "types/package_spec.h"

namespace zolt::types {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A flow of one step whose body is `step`.
std::string flow_with(std::string_view step) {
  // Doubled braces are fmt's way to write one brace, and the single pair takes the step. The step
  // {} gives {"name":"f","steps":[{}]}.
  return fmt::format(R"({{"name":"f","steps":[{}]}})", step);
}

// Gives a parse result as text, so that an unexpected success shows up as "accepted" in the failed
// comparison, and error() is not read from a result that has none.
template <class Parsed>
std::string refusal(const Parsed& parsed) {
  return parsed ? std::string("accepted") : parsed.error();
}

TEST(FlowSpec, ReadsTheWorkedExampleInBothForms) {
  // The first step is an object and the second an array, whose elements go by position: NM, IDX,
  // MSG, PREV, WATCHER_COMPARES, WATCHER_ACTIONS, TIMEOUT. NOTE is an unknown member and is
  // skipped with everything nested in it. White space after the closing brace is allowed.
  const auto flow = parse_flow_spec(R"({
    "name": "press.load",
    "steps": [
      {"NM": "Clamp", "IDX": 1, "TIMEOUT": 5000, "NOTE": {"a": [1, {"b": null}]},
       "WATCHER_COMPARES": [{"key": "Press.pressure", "op": ">=", "value": "40"}]},
      ["Release", 2, null, "Clamp", null, [["Press.valve", "0"]], null]
    ]
  }  )"
                                    "\n\t\r");
  ASSERT_TRUE(flow) << flow.error();
  EXPECT_EQ(flow->name, "press.load");
  // Asserted, not expected, because the lines below index the steps and would read past the end of
  // a shorter list.
  ASSERT_EQ(flow->steps.size(), 2u);
  const Step& clamp = flow->steps[0];
  EXPECT_EQ(clamp.NM, "Clamp");
  EXPECT_EQ(clamp.IDX, 1);
  // A missing MSG becomes an empty list, while a missing PREV or WATCHER_ACTIONS stays an optional
  // without a value.
  EXPECT_TRUE(clamp.MSG.empty());
  EXPECT_FALSE(clamp.PREV);
  ASSERT_TRUE(clamp.WATCHER_COMPARES);
  ASSERT_EQ(clamp.WATCHER_COMPARES->size(), 1u);
  EXPECT_EQ(clamp.WATCHER_COMPARES->front().key, "Press.pressure");
  EXPECT_EQ(clamp.WATCHER_COMPARES->front().op, ">=");
  EXPECT_EQ(clamp.WATCHER_COMPARES->front().value, "40");
  // The member "or" may be left out and then counts as false.
  EXPECT_FALSE(clamp.WATCHER_COMPARES->front().or_);
  EXPECT_FALSE(clamp.WATCHER_ACTIONS);
  EXPECT_EQ(clamp.TIMEOUT, 5000);

  const Step& release = flow->steps[1];
  EXPECT_EQ(release.NM, "Release");
  EXPECT_EQ(release.IDX, 2);
  EXPECT_EQ(release.PREV, "Clamp");
  EXPECT_FALSE(release.WATCHER_COMPARES);
  ASSERT_TRUE(release.WATCHER_ACTIONS);
  EXPECT_EQ(release.WATCHER_ACTIONS->front().target, "Press.valve");
  EXPECT_EQ(release.WATCHER_ACTIONS->front().value, "0");
  EXPECT_FALSE(release.TIMEOUT);
  // The result holds places in the list, not IDX values: Release has IDX 2 but stands at place 1.
  EXPECT_EQ(steps_with_prev(flow->steps, "Clamp"), std::vector<size_t>{1});
}

TEST(FlowSpec, ReadsValuesAtTheEdgesOfTheirKinds) {
  const auto flow = parse_flow_spec(flow_with(R"({"NM":"a\u00e9\ud83d\ude00\n","IDX":-2147483648,
      "MSG":["x","\"y\""],"PREV":"","TIMEOUT":-9223372036854775808,
      "WATCHER_COMPARES":[["k","==","v",true],["k","==","v"]],"WATCHER_ACTIONS":[]})"));
  ASSERT_TRUE(flow) << flow.error();
  const Step& step = flow->steps[0];
  EXPECT_EQ(step.NM, "a\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_EQ(step.IDX, INT32_MIN);
  EXPECT_EQ(step.MSG, (std::vector<std::string>{"x", "\"y\""}));
  // An empty PREV is kept as a value, yet has_prev treats it as no predecessor. Code that asks
  // only whether the optional is set would see a difference here.
  EXPECT_EQ(step.PREV, "");
  EXPECT_FALSE(step.has_prev());
  EXPECT_EQ(step.TIMEOUT, INT64_MIN);
  EXPECT_TRUE(step.WATCHER_COMPARES->at(0).or_);
  // In the array form the fourth element, "or", may be missing; the three before it may not, as
  // the refusal of ["k","="] below shows.
  EXPECT_FALSE(step.WATCHER_COMPARES->at(1).or_);
  ASSERT_TRUE(step.WATCHER_ACTIONS);  // an empty list is a value, unlike null
  EXPECT_TRUE(step.WATCHER_ACTIONS->empty());

  // Members may come in any order, and a flow may have no steps.
  const auto empty = parse_flow_spec(R"({"steps":[],"name":"a"})");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->steps.empty());
  // A null MSG reads like a missing one, and a TIMEOUT of 0 is a value of its own, not an absent
  // one.
  const auto defaults = parse_flow_spec(flow_with(R"({"NM":"s","IDX":1,"MSG":null,"TIMEOUT":0})"));
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_TRUE(defaults->steps[0].MSG.empty());
  EXPECT_EQ(defaults->steps[0].TIMEOUT, 0);
}

struct Refusal {
  std::string text;
  std::string message;  // the start of the refusal, before its position
};

// Has no state of its own. Each row runs as a separate test, so one failed row does not hide the
// rest.
class FlowRefusal : public ::testing::TestWithParam<Refusal> {};

// The message is matched at its start and the position at its end, so a row need not spell out the
// line and column; RefusalNamesLineAndColumn checks exact ones.
TEST_P(FlowRefusal, NamesTheFaultAndItsPosition) {
  const auto flow = parse_flow_spec(GetParam().text);
  ASSERT_FALSE(flow) << GetParam().text;
  EXPECT_THAT(flow.error(), StartsWith(GetParam().message)) << GetParam().text;
  // std::regex, since GoogleTest's own on Windows knows no brackets.
  EXPECT_TRUE(std::regex_search(flow.error(), std::regex(" at line [0-9]+ column [0-9]+$")))
      << flow.error();
}

// Left open on purpose: a row adds its member and the closing brace, so the fault it tests is the
// only one in the step.
const std::string STEP = R"({"NM":"s","IDX":1)";

// A zero byte is added as a char, since a string made from a plain literal would end at it. A
// second NM is refused as a duplicate before its wrong type matters, and a PREV of null already
// counts as the first. In the array form optional members must be written as null. The length
// named is the place of the first element that may not be missing: ["s",1] gives 3, not 2, because
// MSG at place 2 may be left out but PREV at place 3 may not.
INSTANTIATE_TEST_SUITE_P(
    Records, FlowRefusal,
    ::testing::Values(
        Refusal{R"({"name":"a","steps":[]} x)", "trailing characters"},
        Refusal{R"("flow")", "invalid type: string \"flow\", expected struct Flow"},
        Refusal{"", "unexpected end of input"}, Refusal{"   ", "unexpected end of input"},
        Refusal{"\xEF\xBB\xBF{\"name\":\"a\",\"steps\":[]}", "expected value"},
        Refusal{std::string(R"({"name":"a","steps":[]})") + '\0', "trailing characters"},
        Refusal{std::string(R"({"name":"a)") + '\0' + R"(","steps":[]})",
                "control character in a string"},
        Refusal{R"({"name":"a","name":"b","steps":[]})", "duplicate field `name`"},
        Refusal{flow_with(R"({"NM":"s","NM":1,"IDX":1})"), "duplicate field `NM`"},
        Refusal{flow_with(STEP + R"(,"PREV":null,"PREV":"x"})"), "duplicate field `PREV`"},
        Refusal{flow_with("{}"), "missing field `NM`"},
        Refusal{flow_with(R"({"nm":"s","IDX":1})"), "missing field `NM`"},
        Refusal{flow_with(R"({"NM":"s"})"), "missing field `IDX`"},
        Refusal{R"({"name":"a"})", "missing field `steps`"},
        Refusal{R"({"name":"a","steps":null})", "invalid type: null, expected a sequence"},
        Refusal{flow_with(R"({"NM":"s","IDX":1.0})"), "invalid type: floating point `1.0`"},
        Refusal{flow_with(R"({"NM":"s","IDX":1e2})"), "invalid type: floating point `1e2`"},
        Refusal{flow_with(R"({"NM":"s","IDX":"1"})"), "invalid type: string \"1\""},
        Refusal{flow_with(R"({"NM":"s","IDX":2147483648})"), "invalid value: integer `2147483648`"},
        Refusal{flow_with(STEP + R"(,"TIMEOUT":9223372036854775808})"), "invalid value"},
        Refusal{flow_with(STEP + R"(,"TIMEOUT":1.5})"), "invalid type: floating point `1.5`"},
        Refusal{flow_with(R"({"NM":"s","IDX":01})"), "invalid number"},
        Refusal{flow_with(R"({"NM":"s","IDX":-})"), "invalid number"},
        Refusal{flow_with(R"({"NM":null,"IDX":1})"), "invalid type: null, expected a string"},
        Refusal{flow_with(STEP + R"(,"MSG":"one"})"), "invalid type: string \"one\""},
        Refusal{flow_with(STEP + R"(,"MSG":[1]})"), "invalid type: integer `1`"},
        Refusal{flow_with(STEP + R"(,"PREV":5})"), "invalid type: integer `5`"},
        Refusal{flow_with(STEP + R"(,"WATCHER_COMPARES":[{"key":"k","op":"=","value":40}]})"),
                "invalid type: integer `40`, expected a string"},
        Refusal{flow_with(STEP +
                          R"(,"WATCHER_COMPARES":[{"key":"k","op":"=","value":"4","or":null}]})"),
                "invalid type: null, expected a boolean"},
        Refusal{flow_with(STEP + R"(,"WATCHER_COMPARES":[["k","="]]})"),
                "invalid length 2, expected struct WatcherCompare with 4 elements"},
        Refusal{flow_with(STEP + R"(,"WATCHER_ACTIONS":{}})"), "invalid type: map"},
        Refusal{flow_with(R"(["s",1,null,null,null,null])"),
                "invalid length 6, expected struct Step with 7 elements"},
        Refusal{flow_with(R"(["s",1])"), "invalid length 3, expected struct Step with 7 elements"},
        Refusal{flow_with(R"(["s",1,null,null,null,null,null,null])"), "trailing characters"},
        Refusal{flow_with(R"(["s",1,null,null,null,null,null,])"), "trailing comma"},
        Refusal{R"({"name":"a","steps":[],})", "trailing comma"},
        Refusal{R"({"name":"a" "steps":[]})", "expected `,` or `}`"},
        Refusal{R"({"name" "a","steps":[]})", "expected `:`"},
        Refusal{R"({name:"a","steps":[]})", "key must be a string"},
        Refusal{R"({"name":"a\x","steps":[]})", "invalid escape"},
        Refusal{R"({"name":"\ud800","steps":[]})", "lone surrogate"},
        Refusal{R"({"name":"a","steps":[])", "unexpected end of input"},
        Refusal{R"({"name":"a","X":[1,{"y":}],"steps":[]})", "expected value"}));

TEST(FlowSpec, RefusalNamesLineAndColumn) {
  const auto flow = parse_flow_spec("{\n  \"name\": \"a\",\n  \"name\": \"b\"\n}");
  EXPECT_EQ(refusal(flow), "duplicate field `name` at line 3 column 9");
  EXPECT_EQ(refusal(parse_flow_spec("{\"name\":1}")),
            "invalid type: integer `1`, expected a string at line 1 column 9");
}

TEST(FlowSpec, DeepNestingNeitherRecursesNorCrashes) {
  // About a million open brackets. The first opens the array form of a flow and the second stands
  // where the name belongs, so the refusal comes at once.
  const std::string brackets(1 << 20, '[');
  EXPECT_THAT(refusal(parse_flow_spec(brackets)), HasSubstr("expected a string"));
  // An unknown member is skipped without recursion, however deep it goes.
  const std::string deep = std::string(1 << 20, '[') + std::string(1 << 20, ']');
  // The same depth inside an unknown member has to be walked to its end. A reader that called
  // itself for each level would run out of stack here.
  EXPECT_TRUE(parse_flow_spec(R"({"X":)" + deep + R"(,"name":"a","steps":[]})"));
  // Without the closing brackets the skip reaches the end of the text and must report that, not
  // accept the member.
  EXPECT_THAT(refusal(parse_flow_spec(R"({"X":)" + brackets)), HasSubstr("end of input"));
  // Objects nest through a key and a colon at each level, so skipping them takes other steps than
  // skipping arrays. The 100,000 levels close around a single 1.
  const std::string objects = [] {
    std::string text;
    for (int i = 0; i < 100'000; ++i) text += R"({"a":)";
    return text + "1" + std::string(100'000, '}');
  }();
  EXPECT_TRUE(parse_flow_spec(R"({"X":)" + objects + R"(,"name":"a","steps":[]})"));
}

TEST(EnumSpec, ReadsTheWorkedExampleInBothForms) {
  // The three items show both orders of the members in an object, an unknown member in one of
  // them, and the array form, where the number comes before the text.
  const auto valves = parse_enum_spec(R"({"comment":[1,2],"key":"ValveState","list":{"items":[
      {"number":0,"text":"Closed"},{"text":"Open","number":1,"note":true},[2,"Moving"]]}})");
  ASSERT_TRUE(valves) << valves.error();
  EXPECT_EQ(valves->key, "ValveState");
  ASSERT_EQ(valves->list.items.size(), 3u);
  EXPECT_EQ(valves->list.items[1].number, 1);
  EXPECT_EQ(valves->list.items[1].text, "Open");
  EXPECT_EQ(valves->list.items[2].text, "Moving");

  // From the outside in, the brackets are the enum, its list struct, the items of that list and
  // one item. The struct has a single member but still needs its own brackets. 65535 is the
  // largest number accepted.
  const auto array = parse_enum_spec(R"(["Mode",[[[65535,"max"]]]])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->list.items.at(0).number, 65535);
  EXPECT_TRUE(parse_enum_spec(R"({"key":"E","list":{"items":[]}})"));
}

TEST(EnumSpec, RefusesWhatItsTablesRefuse) {
  // 65536 and -1 lie just outside the range of a number, 0 to 65535. In the first row the list is
  // an array, so its first element should be the items; an object stands there instead, hence
  // "map, expected a sequence".
  const std::pair<std::string, std::string> cases[] = {
      {R"({"key":"E","list":[{"number":0,"text":"a"}]})", "invalid type: map, expected a sequence"},
      {R"(["E",[[[65536,"a"]]]])", "invalid value: integer `65536`"},
      {R"(["E",[[[-1,"a"]]]])", "invalid value: integer `-1`"},
      {R"(["E",[[["1","a"]]]])", "invalid type: string \"1\""},
      {R"(["E",[[["a",1]]]])", "invalid type: string \"a\""},
      {R"({"key":"E"})", "missing field `list`"},
      {R"({})", "missing field `key`"},
      {R"(["E",{"items":[{}]}])", "missing field `number`"},
      {R"(["E",[]])", "invalid length 0, expected struct EnumItemList with 1 element"},
      {R"(["E"])", "invalid length 1, expected struct Enum with 2 elements"},
      {R"({"key":"E","list":null})", "invalid type: null, expected struct EnumItemList"},
      {R"({"key":"E","list":{"items":[]}}])", "trailing characters"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_THAT(refusal(parse_enum_spec(text)), StartsWith(message)) << text;
  }
}

TEST(PackageSpec, ReadsSpecAndMessagesInBothForms) {
  // The elements of the array form are get, set and map. A null and a missing member both leave
  // the optional without a value, while an empty string is a value.
  const auto spec = parse_package_spec(R"({"get":"[]","set":null,"X":{}})");
  ASSERT_TRUE(spec) << spec.error();
  EXPECT_EQ(spec->get, "[]");
  EXPECT_FALSE(spec->set);
  EXPECT_FALSE(spec->map);
  const auto array = parse_package_spec(R"([null,"",null])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->set, "");

  // The array form of a message is NM, AT, DT, PF, PK. DT takes 2147483647, the largest 32-bit
  // integer; one more is refused in the test below.
  const auto messages = parse_message_list(
      R"([{"NM":"Temp","AT":1,"DT":13,"PF":0,"PK":[],"NOTE":1},["Speed",-1,2147483647,0,["a"]]])");
  ASSERT_TRUE(messages) << messages.error();
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ(messages->at(0).NM, "Temp");
  EXPECT_EQ(messages->at(0).DT, 13);
  EXPECT_EQ(messages->at(1).AT, -1);
  EXPECT_EQ(messages->at(1).DT, INT32_MAX);
  EXPECT_EQ(messages->at(1).PK, std::vector<std::string>{"a"});
  EXPECT_TRUE(parse_message_list(" [ ] "));
}

TEST(PackageSpec, RefusesWhatItsTablesRefuse) {
  // All three elements must be written even though each may be null, so two nulls are refused.
  const std::pair<std::string, std::string> specs[] = {
      {" ", "unexpected end of input"},
      {R"([null,null])", "invalid length 2, expected struct SpecData with 3 elements"},
      {R"({"get":1})", "invalid type: integer `1`, expected a string"},
      {R"({"map":"a","map":"b"})", "duplicate field `map`"},
  };
  for (const auto& [text, message] : specs) {
    EXPECT_THAT(refusal(parse_package_spec(text)), StartsWith(message)) << text;
  }
  // PK must be a list, possibly an empty one: unlike MSG of a step, it may be neither null nor
  // missing. 13.0 is refused for its spelling, though its value is whole. A second list after the
  // first counts as trailing characters.
  const std::pair<std::string, std::string> lists[] = {
      {R"({"NM":"a"})", "invalid type: map, expected a sequence"},
      {R"([{"NM":"a","AT":1,"DT":2147483648,"PF":0,"PK":[]}])",
       "invalid value: integer `2147483648`"},
      {R"([{"NM":"a","AT":1,"DT":13.0,"PF":0,"PK":[]}])", "invalid type: floating point `13.0`"},
      {R"([{"NM":"a","AT":1,"DT":1,"PF":0}])", "missing field `PK`"},
      {R"([{"NM":"a","AT":1,"DT":1,"PF":0,"PK":null}])", "invalid type: null"},
      {R"([["a",1,1,0]])", "invalid length 4, expected struct Message with 5 elements"},
      {R"([] [])", "trailing characters"},
  };
  for (const auto& [text, message] : lists) {
    EXPECT_THAT(refusal(parse_message_list(text)), StartsWith(message)) << text;
  }
}

}  // namespace
}  // namespace zolt::types
