/*
 * Builds small Word documents around a body of markup, reads them through capture and compares the
 * resulting lines or the failure code. The helpers nest: row gives one table row, table puts a Tag
 * and Value header above such rows, and docx packs the body as the document part of a zip.
 * Fixtures cover real files and other packing methods.
 */
#include "document/capturing.h"

namespace zolt::test {
namespace {

using testing::StartsWith;

std::string row(std::string_view first, std::string_view second) {
  return fmt::format("<w:tr><w:tc>{}</w:tc><w:tc>{}</w:tc></w:tr>", first, second);
}
std::string table(std::string_view rows) {
  return fmt::format("<w:tbl>{}{}</w:tbl>", row("Tag", "Value"), rows);
}
// Stored without compression, so the body's bytes appear unchanged in the archive. UnreadableFiles
// relies on this to find and alter a cell's text.
std::string docx(const std::string& body) {
  return pack_zip({{"word/document.xml", body}}, "store");
}

TEST(Docx, RealFilesAndPackingMethods) {
  // Names are padded by code points but fmt pads the empty name with spaces, so the two Korean
  // letters replace two of those spaces.
  const std::string expected = line("Pump_1", "Flowrate") + "펌프" + line("", "a<b>").substr(2);
  for (const auto* name :
       {"python-docx.docx", "libreoffice.docx", "bzip2.docx", "xz.docx", "zstd.docx"}) {
    EXPECT_EQ(capture("t.DOCX", fixture(name)), expected) << name;
  }
}

TEST(Docx, TablesAndCells) {
  const std::string a = table(row("a", "1"));
  const std::string b = table(row("b", "2"));
  // A nested table replaces the one around it, so neither "outer" nor "after" appears. A
  // self-closed cell does not count, which moves "a" into the first column. A text with a bad
  // reference or a bare ampersand is dropped alone, while its neighbours stay. Cutting 8
  // characters removes exactly "</w:tbl>", and the unclosed table is lost without harming the one
  // before it.
  const std::pair<std::string, std::string> cases[] = {
      {a + "<tbl>" + row("Tag", "x") + row("c", "3") + "</tbl>" + b,
       line("a", "1") + line("b", "2")},
      {table(row("outer", a) + row("after", "3")), line("a", "1")},
      {table("<w:tr><w:tc/><w:tc>a</w:tc></w:tr>"), line("a", "")},
      {table(row("a", "<t>x</t><t>&bad;</t><t>a & b</t><t>&#x41;&#66;&lt;</t>")),
       line("a", "xAB<")},
      {table(row("a", "<t k='>'>1</t ><![CDATA[x]]><!-- > --><?p ?>")), line("a", "1")},
      {"<!DOCTYPE d [<!ENTITY e SYSTEM 'a>'><!ENTITY f 'x'>]>" + table(row("a", "&e;<b/>&f;")),
       line("a", "")},
      {a + "<p></q>" + b, line("a", "1")},
      {a + b.substr(0, b.size() - 8), line("a", "1")},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(capture("t.docx", docx(body)), expected);
}

TEST(Docx, EmptyRowsCountAmongTheHeaderCandidates) {
  // The five empty rows use up all header candidates, so the real header in the sixth row is not
  // considered.
  const std::string body = "<tbl><tr></tr><tr></tr><tr></tr><tr></tr><tr></tr>" +
                           row("Tag", "Value") + row("a", "1") + "</tbl>";
  EXPECT_THAT(capture("t.docx", docx(body)), StartsWith("[-302]"));
}

TEST(Docx, UnreadableFiles) {
  const std::string good = docx(table(row("a", "1234")));
  std::string wrong_checksum = good;
  // The archive still holds the checksum of the old text, so the changed digit makes the entry
  // fail.
  wrong_checksum[good.find("1234")] = '9';
  for (const auto& content : {std::string(), wrong_checksum, good.substr(0, good.size() / 2),
                              docx(table(row("a", "\xFF"))), fixture("openpyxl.xlsx")}) {
    EXPECT_THAT(capture("t.docx", content), StartsWith("[-304] Failed to parse docx: "));
  }
}

}  // namespace
}  // namespace zolt::test
