/*
 * Checks that spreadsheets in four formats become the same text lines, first with fixtures from
 * real producers and then with xlsx and ods packages built here. The builders go from cell to row
 * to sheet to zip, and capture writes the result to a file and reads it back through the program's
 * entry point. An extension in lower case fixes the format, while one in capitals leaves it to the
 * content, so tests choose the file name with care. Between these, the cell helpers for date
 * formats and number texts are tested directly.
 */
#include <cmath>
#include <random>

#include "document/capturing.h"
#include "document/workbook/cells.h"

namespace zolt::test {
namespace {

using testing::StartsWith;

// The message names xlsx for the other workbook formats too.
constexpr auto NO_MATCH = "[-304] Failed to parse xlsx: No matching table found in xlsx";

TEST(Workbook, EveryProducerGivesTheSameLines) {
  // Dates, times and elapsed times are expected as empty values, whereas plain numbers come out in
  // full digits without an exponent. For the Korean name, two code points take the place of the
  // two blanks that substr removes.
  const std::string values =
      line("whole", "7") + line("negative", "-12") + line("fraction", "7.25") +
      line("tenth", "0.1") + line("tiny", "0.0000001") + line("huge", "1" + std::string(21, '0')) +
      line("yes", "true") + line("no", "false") + line("date", "") + line("custom_date", "") +
      line("elapsed", "") + line("days", "2.5") + line("red", "3.5") + line("percent", "0.25") +
      "펌프" + line("  _1", R"(a  <b> & \"c\"\nd 😀)").substr(2);
  const std::string formulas =
      line("sum", "3") + line("joined", "ab") + line("test", "true") + line("error", "");
  // An extension in capitals lets the content decide.
  for (const auto* name : {"openpyxl.xlsx", "xlwt.xls", "sheetjs.xls", "sheetjs.xlsb"}) {
    EXPECT_EQ(capture("t.XLSX", fixture(name)), values) << name;
  }
  for (const auto* name : {"libreoffice.xlsx", "libreoffice.xls", "libreoffice.ods"}) {
    EXPECT_EQ(capture("t.Xls", fixture(name)), values + formulas) << name;
  }
}

TEST(Workbook, ALowerCaseExtensionNamesTheFormat) {
  EXPECT_THAT(capture("t.xls", fixture("xlwt.xls")), StartsWith("whole"));
  EXPECT_THAT(capture("t.xlsx", fixture("openpyxl.xlsx")), StartsWith("whole"));
  EXPECT_EQ(capture("t.xls", fixture("xlwt.xls"), "Missing"), NO_MATCH);
  const auto failure = StartsWith("[-304] Failed to parse xlsx: ");
  // The content is a valid workbook, but of another format than the lower-case extension names, so
  // it must fail.
  EXPECT_THAT(capture("t.xls", fixture("openpyxl.xlsx")), failure);
  EXPECT_THAT(capture("t.xlsx", fixture("sheetjs.xlsb")), failure);
  EXPECT_EQ(capture("t.XLSX", fixture("libreoffice.docx")),
            "[-304] Failed to parse xlsx: Cannot detect file format");
}

TEST(Workbook, TruncatedFilesFail) {
  for (const auto* name : {"libreoffice.xlsx", "xlwt.xls", "sheetjs.xlsb", "libreoffice.ods"}) {
    const std::string whole = fixture(name);
    // Every fixture must be larger than 600 bytes, because the subtraction is unsigned and would
    // wrap to a huge bound. The first round tests an empty file.
    for (size_t size = 0; size < whole.size() - 600; size += 499) {
      EXPECT_THAT(capture("t.XLS", whole.substr(0, size)), StartsWith("[-304]")) << name << size;
    }
  }
}

TEST(Cells, DateFormatsAndNumbers) {
  // Elapsed times in brackets count as dates, a locale tag before the code is passed over, and
  // text in quotes does not hide the h behind it.
  for (const auto* code : {"yyyy-mm-dd", "[$-409]D", "[h]", "[SS]", "\"at\" h"}) {
    EXPECT_TRUE(document::is_date_format(code)) << code;
  }
  // Letters that look like date parts do not count when they are escaped, follow an underscore,
  // belong to a colour name or stand in a quote, even one that is never closed.
  for (const auto* code : {"General", "0\\d", "0_m", "[Magenta]0", "0\"s", "0.0E+00", "[]"}) {
    EXPECT_FALSE(document::is_date_format(code)) << code;
  }
  EXPECT_EQ(document::cell_text(-0.0), "0");
  EXPECT_EQ(document::cell_text(0x1p62), "4611686018427387904");
  // 2 to the power 63 is one more than the largest signed 64-bit integer, so the text stops at
  // that largest value.
  EXPECT_EQ(document::cell_text(0x1p63), "9223372036854775807");
}

// The shortcut that skips reading a number must give the text that reading it would.
TEST(Cells, ANumberWrittenInItsShortestFormIsKept) {
  const auto read_and_written = [](std::string_view text) {
    return document::cell_text(document::parse_exactly<double>(text).value());
  };
  // A double keeps any 15 significant digits through reading and writing. Leading zeros do not
  // count towards them, so the long fraction ending in 123 still qualifies.
  for (const auto* text : {"0", "7", "-7", "7.25", "-0.5", "0.001", "0.000000000000000000123",
                           "123456789012345", "12345678901.2345", "0.999999999999999"}) {
    EXPECT_TRUE(document::is_cell_text(text)) << text;
    EXPECT_EQ(read_and_written(text), text);
  }
  // A refusal only costs the shortcut, so texts that would survive reading, such as the one with
  // 16 digits, may be refused as well.
  for (const auto* text : {"-0", "07", "7.", ".5", "7.50", "1E+23", "+7", "1234567890123456",
                           "0.1000000000000001", "7 ", "", "-", "0x10", "1.2.3"}) {
    EXPECT_FALSE(document::is_cell_text(text)) << text;
  }
  // And for numbers of every size that the writer gives.
  std::mt19937_64 random(7);
  for (int i = 0; i < 100'000; ++i) {
    // The shift leaves 53 random bits, which a double holds exactly. Scaling by up to 2 to the
    // power -119 then spreads the values from very large to tiny.
    const double number =
        std::ldexp(static_cast<double>(random() >> 11), -static_cast<int>(random() % 120));
    // Rounding to four decimals gives short texts, such as 3.1416 for 3.14159, which the shortcut
    // is likely to accept. Full-precision numbers mostly have too many digits.
    const double rounded = std::round(number * 1e4) / 1e4;
    for (const double value : {number, rounded, -rounded}) {
      const std::string text = document::cell_text(value);
      if (document::is_cell_text(text)) {
        // Stops at the first mismatch. The fixed seed repeats the same numbers in the next run.
        ASSERT_EQ(read_and_written(text), text);
      }
    }
  }
}

// The value goes into the markup unescaped, so callers can pass broken references or bytes that
// are not UTF-8. Without a place the cell has no position and follows the one before it.
std::string text(std::string_view value, std::string_view place = "") {
  return fmt::format("<c {} t='inlineStr'><is><t>{}</t></is></c>",
                     place.empty() ? "" : fmt::format("r='{}'", place), value);
}
std::string row(const std::string& cells) { return "<row>" + cells + "</row>"; }
std::string header() { return row(text("Tag") + text("Value")); }
std::string capture_xlsx(const std::vector<std::string>& sheets,
                         std::string_view columns = "Tag,Value") {
  return capture("t.xlsx", pack_zip(xlsx_entries(sheets)), columns);
}

TEST(Xlsx, CellTypes) {
  // In the second case _x000D_ becomes a carriage return and _x005F_ an underscore. That
  // underscore is not read again as the start of _x0041_, which therefore stays as text. The raw
  // \r\n turns into a single \n. Phonetic text in rPh is left out of the value.
  const std::pair<std::string, std::string> cases[] = {
      {"<c><v>1E+023</v></c>", "1" + std::string(23, '0')},
      {"<c t='str'><f>A1</f><v>x_x000D__x005F_x0041_\r\n</v></c>", "x\\r_x0041_\\n"},
      {"<c t='d'><v>2024-02-29</v></c>", ""},
      {"<c t='e'><v>#N/A</v></c>", ""},
      {"<x:c t='b'><x:v>0</x:v></x:c>", "false"},
      {"<c t='inlineStr'><is><r><rPr/><t>a</t></r><r><t>b</t></r><rPh><t>c</t></rPh></is></c>",
       "ab"},
  };
  for (const auto& [cell, value] : cases) {
    EXPECT_EQ(capture_xlsx({header() + row(text("a") + cell)}), line("a", value)) << cell;
  }
}

TEST(Xlsx, UnreadableSheetsAreSkippedWhole) {
  const std::string start = header() + row(text("bad"));
  // Each faulty sheet holds the sound row "bad" before its fault, and no such line may appear. The
  // index 0 fails because the package has no shared strings. Among the sound sheets the first
  // match wins, so "later" is absent.
  EXPECT_EQ(capture_xlsx({start + "<row></c>", start + row("<c t='s'><v>0</v></c>"),
                          start + row(text("&bad;")), start + row(text("\xFF")),
                          header() + row(text("good")), header() + row(text("later"))}),
            line("good", ""));
}

TEST(Xlsx, TheRangeIsSparse) {
  // The corners span 16384 * 1048576 cells, about 17 thousand million, so the reader cannot store
  // the range densely. Cells may also come out of column order within their row.
  EXPECT_EQ(capture_xlsx({row(text("Tag", "A1") + text("Value", "XFD1")) +
                          row(text("1", "XFD1048576") + text("a", "A1048576"))}),
            line("a", "1"));
  // Rows without cells are header candidates, and gaps are cells without a name.
  EXPECT_EQ(capture_xlsx({row(text("title", "B2")) + row(text("Tag", "B7")) + row(text("a"))}),
            NO_MATCH);
  // The unplaced "a" follows B3 and so lands in C3, under Tag. The empty second column name
  // matches the gap at B2, which gives the property with an empty key.
  EXPECT_EQ(capture_xlsx({row(text("Tag", "C2")) + row(text("1", "B3") + text("a"))}, "Tag,"),
            fmt::format("{:<32}property:{{\"\":\"1\"}}\n", "a"));
}

std::string cell(std::string_view content, std::string_view attributes = "") {
  return fmt::format(
      "<table:table-cell office:value-type='string' {}><text:p>{}</text:p></table:table-cell>",
      attributes, content);
}
std::string rows(uint64_t count, std::string_view cells) {
  return fmt::format("<table:table-row table:number-rows-repeated='{}'>{}</table:table-row>", count,
                     cells);
}
// Puts a Tag and Value header at the top of each sheet. The capitals in the file name matter,
// because the content must reveal the format.
std::string capture_ods(const std::vector<std::string>& sheets) {
  std::string content;
  for (const auto& sheet : sheets) {
    content += fmt::format("<table:table table:name='s'>{}{}</table:table>",
                           rows(1, cell("Tag") + cell("Value")), sheet);
  }
  return capture("t.XLSX", pack_zip({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                                     {"content.xml", "<d>" + content + "</d>"}}));
}

TEST(Ods, RepeatsAndTexts) {
  const auto blanks = rows(1'000'000, "<table:table-cell table:number-columns-repeated='16384'/>");
  // A million repeated rows of blank cells may produce neither lines nor a failure. The row
  // repeated twice gives two lines, and its 9999 equal cells fill both columns. The string-value
  // attribute wins over the shown text.
  EXPECT_EQ(capture_ods({blanks + rows(2, cell("a", "table:number-columns-repeated='9999'")) +
                         rows(1, cell("b") + cell("shown", "office:string-value='kept'")) +
                         rows(1, cell("c") + cell("x<text:s text:c='2'/><text:tab/>y")) + blanks}),
            line("a", "a") + line("a", "a") + line("b", "kept") + line("c", "x  \\ty"));
}

TEST(Ods, HostileCountsAndErrors) {
  // Three sheets fail, for four thousand million blanks, as many rows, and a mismatched tag, and
  // the fourth still gives its line.
  EXPECT_EQ(capture_ods({rows(1, cell("a") + cell("<text:s text:c='4000000000'/>")),
                         rows(4'000'000'000, cell("a")), rows(1, cell("a")) + "<p></q>",
                         rows(1, cell("good"))}),
            line("good", ""));
  // The names alone would take 16,000,000 * 1000 bytes. Here the whole file fails, since the limit
  // concerns the result.
  EXPECT_EQ(capture_ods({rows(16'000'000, cell(std::string(1000, 'a')))}),
            "[-304] Failed to parse xlsx: result is too large");
}

}  // namespace
}  // namespace zolt::test
