// Forms of xls and xlsb that the producers of the fixtures do not write.
#include <bit>

#include "document/capturing.h"
#include "document/workbook/package.h"

namespace zolt::test {
namespace {

using namespace std::string_literals;
using testing::HasSubstr;

constexpr uint32_t END_OF_CHAIN = 0xFFFFFFFE;

// Emits the lowest `size` bytes, least significant first, so little(0x600, 2) gives 00 06. `size`
// may not exceed 8, because shifting a 64-bit value by 64 is undefined.
std::string little(uint64_t value, size_t size) {
  std::string bytes;
  for (size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
  return bytes;
}
std::string u16(uint16_t value) { return little(value, 2); }
std::string u32(uint32_t value) { return little(value, 4); }
std::string f64(double value) { return little(std::bit_cast<uint64_t>(value), 8); }
// Takes ASCII only: each letter becomes a 16-bit unit with a zero high byte, so "b" gives the
// bytes 62 00.
std::string wide(std::string_view ascii) {
  std::string units;
  for (const char letter : ascii) units += u16(letter);
  return units;
}

// The table takes sectors 0 to 109, one more than the header can list. Sector 110 lists that one,
// 111 is the directory, and the stream lies where only the last table sector describes it.
constexpr uint32_t STREAM_START = 109 * 128;
// The table starts in sector 0, right behind the 512-byte header, with four bytes for each sector.
// The link of STREAM_START lies at 512 + 13952 * 4 = 56320, which is the first entry of sector
// 109.
constexpr size_t link_offset(uint32_t sector) { return 512 + sector * 4; }

std::string compound_file(std::string stream) {
  // Fills exactly the eight sectors linked below. A longer stream would be cut here without
  // notice.
  stream.resize(4096);
  std::string file((STREAM_START + 1) * 512, '\0');
  const auto put = [&](size_t at, const std::string& bytes) {
    file.replace(at, bytes.size(), bytes);
  };
  put(0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  put(30, u16(9));
  put(44, u32(110) + u32(111));
  put(68, u32(110) + u32(1));
  // These entries end at 76 + 109 * 4 = 512, so the header has no room for table sector 109.
  for (uint32_t i = 0; i < 109; ++i) put(76 + i * 4, u32(i));
  // Sector n starts at (n + 1) * 512. This is the first entry of sector 110, and the next write
  // fills its last four bytes.
  put(111 * 512, u32(109));
  put(112 * 512 - 4, u32(END_OF_CHAIN));
  put(link_offset(111), u32(END_OF_CHAIN));
  for (uint32_t i = STREAM_START; i < STREAM_START + 8; ++i) {
    put(link_offset(i), u32(i == STREAM_START + 7 ? END_OF_CHAIN : i + 1));
  }
  put(112 * 512 + 76, u32(1));
  put(112 * 512 + 128, wide("Workbook"));
  put(112 * 512 + 128 + 64, u16(18) + "\2");
  put(112 * 512 + 128 + 116, u32(STREAM_START) + u32(4096));
  return file + stream;
}

std::string record(uint16_t type, const std::string& body = "") {
  return u16(type) + u16(body.size()) + body;
}
std::string substream(uint16_t kind, const std::string& records) {
  return record(0x809, u16(0x600) + u16(kind)) + records + record(0x0A);
}
std::string place(uint16_t row, uint16_t column) { return u16(row) + u16(column) + u16(0); }
std::string label(uint16_t row, uint16_t column, const std::string& text) {
  return record(0x204, place(row, column) + u16(text.size()) + '\0' + text);
}
// The sheet's offset counts 8 bytes for the opening record, 8 for this 0x85 record and 4 for the
// closing one, hence the 20. With empty globals the sheet starts at byte 20.
std::string xls(const std::string& globals, const std::string& cells) {
  return compound_file(substream(5, globals + record(0x85, u32(globals.size() + 20))) +
                       substream(0x10, label(0, 0, "Tag") + label(0, 1, "Value") + cells));
}

TEST(Xls, CellRecords) {
  // The first string turns wide in a continuation, and its formatting run lies in another.
  const std::string strings = record(0xFC, u32(2) + u32(2) + u16(2) + "\x08" + u16(1) + "a") +
                              record(0x3C, "\1" + wide("b") + "rr") +
                              record(0x3C, "rr" + u16(2) + "\1" + u16(0xD800) + wide("c"));
  // The low two bits of a packed number choose its form: 5 << 2 | 2 is the integer 5, and -150 * 4
  // | 3 is -150 divided by 100. The nested substream also writes to row 1, column 1, and its 9
  // must not replace the string there.
  const std::string cells =
      record(0xFD, place(1, 0) + u32(0)) + record(0xFD, place(1, 1) + u32(1)) +
      record(0xBD, place(2, 0) + u32(5 << 2 | 2) + u16(0) + u32(-150 * 4 | 3) + u16(1)) +
      label(3, 0, "error") + record(0x205, place(3, 1) + "\x2A\1") +
      substream(0x20, record(0x203, place(1, 1) + f64(9)));
  EXPECT_EQ(capture("t.xls", xls(strings, cells)),
            line("ab", "\uFFFDc") + line("5", "-1.5") + line("error", ""));
}

TEST(Xls, StringsLongerThanARecord) {
  std::string narrow;
  std::string wide;
  for (int i = 0; i < 9000; ++i) narrow += "é";
  for (int i = 0; i < 5000; ++i) wide += "가";
  const std::string lines = capture("t.xls", fixture("xlwt.xls"), "Key,Text");
  // The quotation marks on both sides make the match fail if the string is cut short or gains
  // characters.
  EXPECT_THAT(lines, HasSubstr('"' + narrow + '"'));
  EXPECT_THAT(lines, HasSubstr('"' + wide + '"'));
}

TEST(Xls, EncryptedAndCyclicFilesFail) {
  EXPECT_EQ(capture("t.xls", xls(record(0x2F), "")),
            "[-304] Failed to parse xlsx: the workbook is encrypted");
  std::string file = xls("", label(1, 0, "a"));
  // The stream's last link now leads back to its first sector. The replacement has the same
  // length, so no other offset moves.
  file.replace(link_offset(STREAM_START + 7), 4, u32(STREAM_START));
  EXPECT_THAT(capture("t.xls", file), HasSubstr("cycle"));
}

TEST(Xlsb, FormulasAndShortCells) {
  const auto item = [](char type, const std::string& body) {
    return std::string{type, static_cast<char>(body.size())} + body;
  };
  const auto cell = [&](char type, uint32_t column, const std::string& value) {
    return item(type, u32(column) + u32(0) + value);
  };
  // Carries no column, so the cell takes the one after the previous cell.
  const auto next = [&](char type, const std::string& value) { return item(type, u32(0) + value); };
  const std::string text = u32(1) + wide("t");
  const std::string part = "\x91\1\0"s + item(0, u32(4)) + cell(8, 2, text) + cell(9, 3, f64(1.5)) +
                           cell(10, 4, "\1") + cell(11, 5, "\7") + next(12, "") +
                           next(13, u32(3 << 2 | 2)) + next(14, "\7") + next(15, "\0"s) +
                           next(16, f64(0.5)) + next(17, text) + next(18, u32(0)) + "\x92\1\0"s;
  document::SharedParts shared;
  shared.add_string("shared");

  std::string found;
  const auto table = document::XLSB_FORMAT.parse_sheet(part, shared).value();
  table.for_each_row([&](document::Row row, uint32_t, uint32_t) {
    for (const auto& one : row) found += fmt::format("{}={} ", one.column, one.text());
    return true;
  });
  // Column 6 is absent: the type 12 cell yields nothing but still uses up its column, so the
  // number after it lands in 7.
  EXPECT_EQ(found, "2=t 3=1.5 4=true 5= 7=3 8= 9=false 10=0.5 11=t 12=shared ");
  // Cutting three bytes removes the closing record, and a sheet without it must fail instead of
  // giving the cells read so far.
  EXPECT_FALSE(document::XLSB_FORMAT.parse_sheet(part.substr(0, part.size() - 3), shared));
}

}  // namespace
}  // namespace zolt::test
