/*
 * Feeds lines and type names to the page parser and compares the whole result, with accepted and
 * refused inputs in separate tables. The cases fix the parser's edges: which white space counts,
 * where a prefix is recognised, and which numbers fit a size. Each failure prints the input that
 * caused it.
 */
#include "project_db/page_line.h"

#include <gtest/gtest.h>

namespace zolt::project_db {
namespace {

using enum TokenKind;
using types::DataType;

TEST(PageLine, Tokens) {
  // The first two plain words become Word and Second, and later ones are Word again. "pkg:" makes
  // a PackageRef only after those two, so "pkg:a pkg:b pkg:" gives Word, Second and an empty
  // PackageRef. "property:" takes the rest of the line, inner spaces included, but here only after
  // a space or tab, not after a line break or a no-break space.
  const std::pair<std::string_view, std::vector<Token>> cases[] = {
      {"", {}},
      {" \t\u3000\n", {}},
      {" property: ", {{Property, ""}}},
      {"U4 \t Speed\u2003pkg:Pump  min:0 property: of  pump property:x ",
       {{Word, "U4"},
        {Second, "Speed"},
        {PackageRef, "Pump"},
        {Word, "min:0"},
        {Property, " of  pump property:x"}}},
      {"pkg:a pkg:b pkg: PKG:c pkg",
       {{Word, "pkg:a"}, {Second, "pkg:b"}, {PackageRef, ""}, {Word, "PKG:c"}, {Word, "pkg"}}},
      {"é\tproperty:x", {{Word, "é"}, {Property, "x"}}},
      {"A\nproperty:x y", {{Word, "A"}, {Second, "property:x"}, {Word, "y"}}},
      {"A\u00a0property:x", {{Word, "A"}, {Second, "property:x"}}},
      {"myproperty:a property:b", {{Word, "myproperty:a"}, {Property, "b"}}},
  };
  for (const auto& [line, tokens] : cases) EXPECT_EQ(tokenize(line), tokens) << line;
}

TEST(PageLine, DataTypes) {
  // CHAR without a length means 255, while an explicit 0 stays 0. Upper-casing can lengthen a
  // name, as "Maß" becomes "MASS".
  const std::pair<std::string_view, DataType> cases[] = {
      {"bool", {.kind = DataType::Bool}},
      {"Num", {.kind = DataType::Num}},
      {"\u01314", {.kind = DataType::I4}},  // a dotless i is upper-cased to I
      {"char", {.kind = DataType::Char, .size = 255}},
      {"CHAR(0)", {.kind = DataType::Char, .size = 0}},
      {"char(+007)", {.kind = DataType::Char, .size = 7}},
      {"CHAR(18446744073709551615)", {.kind = DataType::Char, .size = UINT64_MAX}},
      {"enum.Maß", {.kind = DataType::Enum, .enum_name = "MASS"}},
      {"ENUM.", {.kind = DataType::Enum}},
  };
  for (const auto& [text, type] : cases) EXPECT_TRUE(parse_data_type(text) == type) << text;
}

TEST(PageLine, RefusedDataTypes) {
  // 18446744073709551616 is one more than a 64-bit size holds. An unknown type is repeated in the
  // error as it was written, "x9" and not "X9".
  const std::pair<std::string_view, std::vector<std::string_view>> cases[] = {
      {"Invalid char size",
       {"CHAR()", "CHAR(+)", "CHAR(-1)", "CHAR(++1)", "CHAR( 10 )", "CHAR(18446744073709551616)"}},
      {"Invalid CHAR format", {"CHAR(", "CHAR)", "CHARX", "CHAR10", "CHAR(10)X"}},
      {"Unknown data type: x9", {"x9"}},
      {"Unknown data type: ENUM", {"ENUM"}},
      {"Unknown data type: ", {""}},
  };
  for (const auto& [error, texts] : cases) {
    for (const std::string_view text : texts) {
      const auto parsed = parse_data_type(text);
      // Must end the test here, since error() may not be read from a result that holds a value.
      ASSERT_FALSE(parsed) << text;
      EXPECT_EQ(parsed.error(), error) << text;
    }
  }
}

}  // namespace
}  // namespace zolt::project_db
