// A few members of a server's JSON answer: the whole text must be one valid JSON value, and the
// last member of a name counts.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "types/json_reader.h"

namespace zolt::types {
namespace {

// Only valid rows have their kind and value compared; in the others these two do not affect the
// outcome.
struct Case {
  std::string text;
  bool valid;
  JsonField::Kind kind;  // of "v"
  std::string value;
};

TEST(JsonFields, ReadOneWholeValueAndTheLastMemberOfEachName) {
  using Kind = JsonField::Kind;
  const Case cases[] = {
      {R"({"v":"a"})", true, Kind::Text, "a"},
      {R"( {"x":[1,{"v":2}],"v":"a\u00e9\n"} )", true, Kind::Text, "a\xC3\xA9\n"},
      {R"({"v":"a","v":1})", true, Kind::Number, "1"},
      {R"({"v":1,"v":"b"})", true, Kind::Text, "b"},
      {R"({"v":null})", true, Kind::Other, ""},
      {R"({"v":{"v":"inner"}})", true, Kind::Other, ""},
      {R"({"\u0076":"escaped key"})", true, Kind::Text, "escaped key"},
      {R"(["v","a"])", true, Kind::Absent, ""},
      {R"("v")", true, Kind::Absent, ""},
      {"", false, Kind::Absent, ""},
      {"\xEF\xBB\xBF{\"v\":\"a\"}", false, Kind::Text, "a"},  // a byte order mark
      {std::string(R"({"v":"a"})") + '\0', false, Kind::Text, "a"},
      {R"({"v":"a"} x)", false, Kind::Text, "a"},
      {R"({"v":"a",})", false, Kind::Text, "a"},
      {"{\"v\":\"\xC3\x28\"}", false, Kind::Absent, ""},  // invalid UTF-8
      {R"({"v":"\ud800"})", false, Kind::Absent, ""},
  };
  for (const Case& row : cases) {
    constexpr std::string_view NAMES[] = {"v"};
    // Made anew for each row, so no row sees what an earlier one left.
    JsonField field;
    EXPECT_EQ(read_json_fields(row.text, NAMES, {&field, 1}), row.valid) << row.text;
    if (!row.valid) continue;
    EXPECT_EQ(field.kind, row.kind) << row.text;
    EXPECT_EQ(field.value, row.value) << row.text;
  }
}

TEST(JsonFields, IntegersAreThoseTheirTypeHolds) {
  // Builds the field by hand, so the conversions are tested apart from the reader.
  const auto number = [](std::string text) {
    return JsonField{.kind = JsonField::Kind::Number, .value = std::move(text)};
  };
  EXPECT_EQ(number("-9223372036854775808").as_int64(), INT64_MIN);
  // One above INT64_MAX gives nothing rather than a wrapped or clamped number.
  EXPECT_EQ(number("9223372036854775808").as_int64(), std::nullopt);
  EXPECT_EQ(number("18446744073709551615").as_uint64(), UINT64_MAX);
  EXPECT_EQ(number("18446744073709551616").as_uint64(), std::nullopt);
  EXPECT_EQ(number("-0").as_int64(), 0);
  // The unsigned reading refuses the minus sign, though the value is zero.
  EXPECT_EQ(number("-0").as_uint64(), std::nullopt);
  // The spelling decides: 1e2 is 100 and 1.0 is 1, yet neither is taken as an integer.
  EXPECT_EQ(number("1e2").as_int64(), std::nullopt);
  EXPECT_EQ(number("1.0").as_uint64(), std::nullopt);
  EXPECT_EQ((JsonField{.kind = JsonField::Kind::Text, .value = "1"}).as_int64(), std::nullopt);
}

}  // namespace
}  // namespace zolt::types
