// The header search and the result text, seen through CSV files.
#include "document/capturing.h"

namespace zolt::test {
namespace {

using namespace std::string_literals;
using testing::StartsWith;

TEST(Csv, Dialect) {
  // A lone \r ends a record just as \r\n does, and blank lines are skipped. A quotation mark
  // inside an unquoted field is plain text, and so is what follows a closing quote: "x"y"z reads
  // as xy"z. A quote left open runs to the end of the file and keeps the line break.
  const std::pair<std::string, std::string> cases[] = {
      {"\xEF\xBB\xBFTag,Value\r\na,1\r\n", line("a", "1")},
      {"\n\nTag,Value\r\ra,1\n\n\r\nb,", line("a", "1") + line("b", "")},
      {"Tag,Value\na,\"x,\"\"y\"\"\r\nz\"", line("a", R"(x,\"y\"\r\nz)")},
      {"Tag,Value\na,2\" pipe\nb,\"x\"y\"z", line("a", R"(2\" pipe)") + line("b", R"(xy\"z)")},
      {"Tag,Value\na, \t\\\x01 ", line("a", " \\t\\\\\x01 ")},
      {"Tag,Value\na,\"open\n", line("a", "open\\n")},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(capture("t.Csv", text), expected) << text;
}

TEST(Csv, OneBadRecordFailsTheFile) {
  // The number of fields must agree across all records, even for a title above the header. The
  // last text fails for a byte that is not UTF-8.
  for (const auto* text :
       {"Title\nTag,Value\na,1", "Tag,Value\na,1\nb", "Tag,Value\na,1\nb,\xFF"}) {
    EXPECT_THAT(capture("t.csv", text), StartsWith("[-304] Failed to parse csv: ")) << text;
  }
}

TEST(Search, NothingFound) {
  // Covers an empty file, a header without rows, a row without a name, a missing name column and a
  // header in the sixth row. The message repeats the requested columns with their spaces.
  for (const auto* text :
       {"", "Tag,Value", "Tag,Value\n,1", "Other,Value\na,1", ",\n,\n,\n,\n,\nTag,Value\na,1"}) {
    EXPECT_EQ(capture("t.csv", text, " Tag, Value"),
              "[-302] No table found matching columns [ Tag, Value] in 't.csv'");
  }
}

TEST(Search, HeaderIsTheFirstBestOfFiveRows) {
  // Row 1 matches one column and row 5 matches both, so row 5 is the header. Later rows are data
  // even if they repeat it.
  EXPECT_EQ(capture("t.csv", "Tag,x\n,\n,\n,\nValue,Tag\n1,a\nValue,Tag"),
            line("a", "1") + line("Tag", "Value"));
  EXPECT_EQ(capture("t.csv", "Tag,Value\nValue,Tag"), line("Value", "Tag"));
}

TEST(Search, HeadersMatchByKey) {
  // Case, outer blanks and underscores for spaces do not matter, but a hyphen is not a space, so
  // "a-b" stays unmatched. The output shows the key as requested, not as the file writes it.
  EXPECT_EQ(capture("t.csv", "\u00A0PART_NO ,ΟΔΟΣ,a-b\nx,1,2", "part no,οδος,a b"),
            fmt::format("{:<32}property:{{\"οδος\":\"1\"}}\n", "x"));
}

TEST(Search, NameColumnAndRepeats) {
  EXPECT_EQ(capture("t.csv", "Tag,Value\na,1", "Value,Tag", 1), line("a", "1"));
  // An index past the last requested column gives the same result as index 0.
  EXPECT_EQ(capture("t.csv", "Tag,Value\na,1", "Tag,Value", 2), line("a", "1"));
  EXPECT_EQ(capture("t.csv", "Tag,Value\na,1", "Tag,Missing"), fmt::format("{:<32}\n", "a"));
  EXPECT_EQ(capture("t.csv", "Tag,V\na,1", "Tag,V,Tag,V"),
            fmt::format("{:<32}property:{{\"V\":\"1\",\"V\":\"1\"}}\n", "a"));
}

TEST(Lines, NamesAreCleanedAndPaddedByCodePoints) {
  const std::string long_name(35, 'n');
  // Each space becomes an underscore and punctuation is dropped: "A-1 / B" gives A1__B, and 27
  // blanks fill it to 32. A name with nothing left drops its row, and a longer name still gets two
  // blanks.
  EXPECT_EQ(
      capture("t.csv", "Tag\nA-1 / B\n?!\n가²\u00A0€Ⅷ\n" + long_name, "Tag"),
      "A1__B" + std::string(27, ' ') + "\n가²Ⅷ" + std::string(29, ' ') + "\n" + long_name + "  \n");
  EXPECT_EQ(capture("t.csv", "Tag\n?!", "Tag"), "");
}

TEST(Lines, KeysAreEscapedLikeValues) {
  EXPECT_EQ(capture("t.csv", "Tag,Pipe 2\"\\\na,1", "Tag,Pipe 2\"\\"),
            fmt::format("{:<32}{}\n", "a", R"(property:{"Pipe 2\"\\":"1"})"));
}

TEST(Lines, OnlyANulThatIsOutputFails) {
  EXPECT_EQ(capture("t.csv", "Tag,Value\na,\0"s),
            "[-304] Failed to parse csv: result holds a NUL byte");
  // The NUL in the name is removed by the cleaning, and the one under Other belongs to a column
  // that was not requested.
  EXPECT_EQ(capture("t.csv", "Tag,Value,Other\na\0,1,\0"s), line("a", "1"));
}

TEST(Dispatch, RefusesOtherExtensions) {
  // Only the part after the last dot counts, in lower case, and a leading dot starts no extension.
  const std::pair<const char*, std::string> cases[] = {
      {"plan.PDF", "pdf"}, {"plain", ""}, {".csv", ""}, {"a.xlsm", "xlsm"}, {"a.csv.ods", "ods"}};
  for (const auto& [name, extension] : cases) {
    EXPECT_EQ(capture(name, "Tag\na"), "[-301] Unsupported file format: ." + extension);
  }
}

}  // namespace
}  // namespace zolt::test
