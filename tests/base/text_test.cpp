#include "base/text.h"

#include <limits>

#include <gmock/gmock.h>

#include "base/float_text.h"
#include "base/folders.h"

namespace zolt {
namespace {

using namespace std::string_view_literals;

TEST(Text, EachMaximalInvalidSubpartBecomesOneReplacement) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain ascii, é€😀", "plain ascii, é€😀"},
      {"\xC3(", "\uFFFD("},
      {"\xF0\x9F\x98!", "\uFFFD!"},
      {"12345678\xE2\x82", "12345678\uFFFD"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},                      // overlong
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(utf8_lossy(bytes), text);
}

TEST(Text, CodePointsSurviveAtEveryLengthBoundary) {
  for (const char32_t code_point : {0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF}) {
    std::string text;
    append_code_point(text, code_point);
    std::string_view rest = text;
    EXPECT_TRUE(is_valid_utf8(text));
    EXPECT_EQ(take_code_point(rest), code_point);
    EXPECT_EQ(rest, "");
  }
}

TEST(Text, TrimmingAndCaseFollowUnicode) {
  EXPECT_EQ(trim("\u3000\t é b\u00A0\n"), "é b");
  EXPECT_EQ(trim("\u200Bx"), "\u200Bx");
  EXPECT_EQ(to_upper("straße"), "STRASSE");
  EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδος");
  EXPECT_EQ(to_upper("`az{"), "`AZ{");
}

TEST(Text, Escaping) {
  std::string json;
  append_json_string(json, "a\"\\\n\b\0é"sv);
  EXPECT_EQ(json, R"("a\"\\\n\b\u0000é")");
  EXPECT_EQ(debug_quoted("C:\\a\t\x1B"), R"("C:\\a\t\u{1b}")");
}

// Controls, format characters, line and paragraph separators and unassigned code points are
// escaped; every other character, in any script, stays as it is.
TEST(Text, DebugQuotingEscapesWhatIsNotPrintable) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\0\r\n\"\x7F"sv, R"("\0\r\n\"\u{7f}")"},
      {"a\u0085b\u009F", R"("a\u{85}b\u{9f}")"},
      {"\u2028\u2029", R"("\u{2028}\u{2029}")"},
      {"\u200B\u00AD\uFEFF", R"("\u{200b}\u{ad}\u{feff}")"},
      {"\u0378\U000E0080", R"("\u{378}\u{e0080}")"},
      {"é 中 \u00A0\u3000 \U0001F600 \u0301", "\"é 中 \u00A0\u3000 \U0001F600 \u0301\""},
      {"a\xFF\xE2\x80"
       "b",
       "\"a\uFFFD\uFFFDb\""},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(debug_quoted(text), quoted) << quoted;
}

// Only controls are escaped, so that a line with a text from outside stays one line; quotes,
// backslashes and every printable character stay as they are.
TEST(Text, OnlyControlCharactersAreEscapedInALine) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"C:\\logs \"a\" \u2192 \u00B0C \u00B5s \u00A0\u2028",
       "C:\\logs \"a\" \u2192 \u00B0C \u00B5s \u00A0\u2028"},
      {"a\r\n2026 ERROR x\x1B[2J", R"(a\r\n2026 ERROR x\u{1b}[2J)"},
      {"\0\t\x01\x1F\x7F"sv, R"(\0\t\u{1}\u{1f}\u{7f})"},
      {"\u0080\u0085\u009B6n\u009F\u00A0", "\\u{80}\\u{85}\\u{9b}6n\\u{9f}\u00A0"},
      {"\xC2", "\xC2"},
  };
  for (const auto& [text, shown] : cases) {
    std::string out = "<";
    append_escaping_controls(out, text);
    EXPECT_EQ(out, "<" + std::string(shown)) << shown;
    EXPECT_EQ(has_control_character(text), text != shown) << shown;
  }
}

// The search goes by words, the last overlapping the one before it: a control is found wherever
// it lies, and bytes that only resemble one in a word are not taken for one.
TEST(Text, AControlCharacterIsFoundWhereverItLies) {
  for (const size_t length : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 64, 257}) {
    const std::string plain(length, '~');
    EXPECT_FALSE(has_control_character(plain)) << length;
    EXPECT_FALSE(has_control_character(std::string(length, ' '))) << length;
    for (size_t at = 0; at < length; ++at) {
      for (const std::string_view control : {"\n"sv, "\0"sv, "\x1F"sv, "\x7F"sv, "\u0085"sv}) {
        std::string text = plain;
        text.replace(at, 1, control);
        EXPECT_TRUE(has_control_character(text)) << length << " " << at;
      }
      std::string degree = plain;
      degree.replace(at, 1, "\u00B0");
      EXPECT_FALSE(has_control_character(degree)) << length << " " << at;
    }
  }
}

// Short texts are copied in words, the last overlapping the one before it; longer ones otherwise.
TEST(Text, ACopyFindsANulWhereverItLies) {
  for (const size_t length : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 255, 256, 257, 4000}) {
    std::string text(length, '\0');
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>(0x80 + i % 0x7F + 1);
    std::string copy(length + 1, 'x');
    EXPECT_TRUE(copy_unless_nul(copy.data(), text)) << length;
    EXPECT_EQ(copy, text + 'x') << length;
    for (size_t nul = 0; nul < length; nul += std::max<size_t>(1, length / 9)) {
      for (const size_t at : {nul, length - 1}) {
        std::string holed = text;
        holed[at] = '\0';
        EXPECT_FALSE(copy_unless_nul(copy.data(), holed)) << length << " " << at;
      }
    }
  }
}

TEST(FloatText, ShortestDigitsWithoutAnExponent) {
  const auto text = [](auto value) {
    std::string out;
    append_float(out, value);
    return out;
  };
  const std::pair<double, std::string> cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {100, "100"},
      {-12.375, "-12.375"},
      {1.5e-5, "0.000015"},
      {1e23, "1" + std::string(23, '0')},
      {1e-100, "0." + std::string(99, '0') + "1"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(text(value), expected);
  EXPECT_EQ(text(0.1f), "0.1");
}

TEST(Names, OnlyThoseThatStayInTheirFolderAreSafe) {
  const auto repeated = [](std::string_view text, size_t count) {
    std::string repeats;
    for (size_t i = 0; i < count; ++i) repeats += text;
    return repeats;
  };
  const struct {
    std::string name;
    bool as_log;
    bool as_project;
  } cases[] = {
      {"", true, true},
      {"press..load", true, true},
      {"line1/press..load", true, false},
      // Windows drops the dots and blanks that end a name.
      {". .", false, false},
      {"name.", false, false},
      {"name ", false, false},
      {"trail...", false, false},
      {"line1./load", false, false},
      {"line1/load ", false, false},
      {".hidden", true, true},
      {"a. b", true, true},
      // A colon names a drive, or on Windows a stream of the file before it.
      {"ab:c", false, false},
      {"line1/load:stream", false, false},
      {"..", false, false},
      {"a\\..\\b", false, false},
      {"a/..", false, false},
      {"/a", false, false},
      {"\\a", false, false},
      {"c:a", false, false},
      // Names that Windows keeps for devices, at any level, in any case, with any extension.
      {"con", false, false},
      {"Con.log", false, false},
      {"line1/nul", false, false},
      {"a\\LPT9.x.y", false, false},
      {"aux .txt", false, false},
      {"prn:", false, false},
      {"com1", false, false},
      {"com0", false, false},
      {"LPT0.log", false, false},
      {"CONIN$", false, false},
      {"line1/conout$.txt", false, false},
      {"COM\xC2\xB9", false, false},
      {"a/lpt\xC2\xB3.log", false, false},
      {"Com\xC2\xB2 .x", false, false},
      {"conveyor", true, true},
      {"lpt10", true, true},
      {"COM\xE2\x81\xB4", true, true},  // superscript four
      {"COM\xC2\xB9x", true, true},
      {"conin", true, true},
      {"CONIN$X", true, true},
      {"a/con_1", true, false},
      {"xcon.log", true, true},
      // What Windows keeps for paths and patterns, and every control below 0x20, on every system.
      {"a<b", false, false},
      {"a>b", false, false},
      {"a\"b", false, false},
      {"a|b", false, false},
      {"a?b", false, false},
      {"a*b", false, false},
      {"a\tb", false, false},
      {"line1/a\nb", false, false},
      {"a\x1F", false, false},
      {std::string("a\0b"sv), false, false},
      {"a\x7F\u0085\u00A0\u2028b", true, true},
      {"line1/a#b%c$d'e&f", true, false},
      // A level of 255 bytes fits every system, and a project's files add their endings to it.
      {std::string(255, 'a'), true, false},
      {std::string(256, 'a'), false, false},
      {std::string(247, 'a'), true, true},
      {std::string(248, 'a'), true, false},
      {"line1/" + std::string(255, 'a'), true, false},
      // Bytes count, not characters: Windows would hold 86 of these, which take 258 bytes.
      {repeated("\u4E2D", 85), true, false},
      {repeated("\u4E2D", 86), false, false},
  };
  for (const auto& [name, as_log, as_project] : cases) {
    EXPECT_EQ(is_safe_log_name(name), as_log) << name;
    EXPECT_EQ(is_safe_project_name(name), as_project) << name;
  }
}

}  // namespace
}  // namespace zolt
