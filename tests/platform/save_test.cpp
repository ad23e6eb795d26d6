/*
 * Saves and creates real files under the test's home folder, reads them back and counts the
 * folder's entries, so that a leftover of a good or a failed save shows. Temporary names are then
 * checked on their own, for length, for a clean cut and for being distinct. Names are built in the
 * system's own units, bytes or 16-bit units, so the same cases reach the limit differently on each
 * platform.
 */
#include "platform/save.h"

#include <gmock/gmock.h>

#include "support/temporary_home.h"

namespace zolt::platform {
namespace {

using Name = std::basic_string<Path::value_type>;

Name native(std::string_view utf8) { return to_path(utf8).native(); }

// In bytes, it steps back to the last lead byte and compares the length that byte announces with
// the bytes left: C3 A9 gives 2 and 2, a lone C3 gives 2 and 1 and so was cut. In 16-bit units,
// only a last unit from D800 to DBFF, the first half of a pair, means a cut. An empty name counts
// as whole.
bool ends_whole(const Name& name) {
  if (name.empty()) return true;
  if constexpr (sizeof(Path::value_type) == 1) {
    size_t lead = name.size() - 1;
    while (lead > 0 && (static_cast<unsigned char>(name[lead]) & 0xC0) == 0x80) --lead;
    const auto first = static_cast<unsigned char>(name[lead]);
    const size_t length = first < 0x80 ? 1 : first < 0xE0 ? 2 : first < 0xF0 ? 3 : 4;
    return name.size() - lead == length;
  } else {
    const auto last = static_cast<uint32_t>(name.back());
    return last < 0xD800 || last >= 0xDC00;
  }
}

TEST(Save, CreatesOrReplacesAWholeFileAndLeavesNothingBeside) {
  const Path folder = test::home() / "saved";
  ASSERT_TRUE(create_folders(folder));
  const Path file = folder / to_path("Zo\xC3\xAB \xF0\x9F\x99\x82.page");
  ASSERT_TRUE(save_file(file, "a first text that is long"));
  // The second text is shorter than the first, so any tail of the old content would show in the
  // read.
  const auto saved = save_file(file, "short");
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->atomic);
  EXPECT_EQ(read_file(file).value(), "short");
  ASSERT_TRUE(save_file(file, ""));
  EXPECT_EQ(read_file(file).value(), "");

  EXPECT_FALSE(save_file(folder, "x")) << "a folder";
  EXPECT_FALSE(save_file(folder / "missing" / "a.page", "x")) << "no folder to write in";
  EXPECT_FALSE(save_file(Path(), "x"));
  // The explicit length 3 keeps the zero byte inside the name; without it the string would end at
  // "a".
  EXPECT_FALSE(save_file(folder / std::string("a\0b", 3), "x"));
  const auto names = std::distance(std::filesystem::directory_iterator(folder), {});
  EXPECT_EQ(names, 1) << "no temporary file is left";
}

TEST(Save, MakesAWholeFileOnlyWhereNoneIs) {
  const Path file = test::home() / "made.key";
  EXPECT_EQ(create_whole_file(file, "first"), true);
  EXPECT_EQ(create_whole_file(file, "second"), false);
  EXPECT_EQ(read_file(file).value(), "first");
  const auto names = std::distance(std::filesystem::directory_iterator(test::home()), {});
  EXPECT_EQ(names, 1) << "no temporary file is left";
}

// The new file's one name fits the system's limit and is told apart from every other file's.
TEST(Temporaries, NamesFitAndAreToldApart) {
  const Name cases[] = {
      native("a.page"),
      Name(230, 'n'),
      Name(255, 'n'),
      native([] {
        std::string letters;
        while (letters.size() < 250) letters += "\xC3\xA9";  // é, 2 bytes, 1 unit
        return letters;
      }()),
      native([] {
        std::string letters;
        while (letters.size() < 252) letters += "\xF0\x9F\x99\x82";  // 4 bytes, 2 units
        return letters;
      }()),
  };
  for (const Name& name : cases) {
    const Name made = temporaries::name_for(name);
    EXPECT_LE(made.size(), temporaries::NAME_LIMIT);
    EXPECT_NE(made, name);
    EXPECT_EQ(made, temporaries::name_for(name)) << "one fixed name";
    // A cut name ends with a whole character, and the file can be made. Under Wine the host's
    // file system counts the bytes of UTF-8, so there only names that fit those are made.
    EXPECT_TRUE(ends_whole(made.substr(0, made.find('~')))) << to_text(made);
    if (to_text(made).size() <= temporaries::NAME_LIMIT) {
      const Path beside = test::home() / made;
      ASSERT_TRUE(write_file(beside, "")) << to_text(made);
      ASSERT_TRUE(remove_file(beside));
    }
    // Only the last unit differs, which is what a cut drops first, so long names must be told
    // apart by more than their kept beginning.
    Name other = name;
    other.back() = other.back() == 'n' ? Path::value_type('m') : Path::value_type('n');
    EXPECT_NE(temporaries::name_for(other), made);
  }
}

}  // namespace
}  // namespace zolt::platform
