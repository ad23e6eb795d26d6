/*
 * Calls the exports that store pages, enums and page files, then checks the result from outside:
 * rows read straight from the project's database, files on disk, log lines and the last push
 * error. Databases lie under the temporary home, in a folder for each named project. A database
 * takes one opener at a time, so a test must let go of its own handle before it expects a push to
 * get through. The later tests save one page file over and over while others read or hold it, and
 * look for torn text and stray files.
 */
#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include <gmock/gmock.h>

#include "project_db/database.h"
#include "standin/pipe_server.h"
#include "store/program_tables.h"
#include "support/host_log.h"
#include "support/temporary_home.h"

namespace zolt {
namespace {

using platform::to_text;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Key;
using testing::Pair;
using testing::StartsWith;

// This is the form in which a host hands over an enum, with "text" and "number" for each item; the
// stored row has "name" and "value" instead.
constexpr const char* MODE =
    R"({"key":"Mode","list":{"items":[{"text":"Off","number":0},{"text":"On","number":7}]}})";

Path databases() { return zolt_folder(test::home()) / "DB"; }

// Also makes the project's folder, so that a test can put a file there before any export has run.
// A test that checks that no folder appears must not call it.
Path file_of(const std::string& project, const char* extension) {
  EXPECT_TRUE(platform::create_folders(databases() / project));
  return databases() / project / (project + extension);
}

// Opens the database itself, so it fails while anyone else holds it. The handle closes on return,
// which lets the next push open the file again. The map puts the rows in key order, whatever order
// they were pushed in.
std::map<std::string, std::string> rows_of(const std::string& project) {
  const auto opened = project_db::open_database(file_of(project, ".db")).value();
  auto range = opened.database.begin_read()->open_table(store::PAGES_TABLE)->range().value();
  std::map<std::string, std::string> rows;
  while (const auto row = range.next().value()) rows.emplace(row->key, row->value);
  return rows;
}

class Pages : public testing::Test {
 protected:
  Pages() { test::capture_log(); }
  // Taking empties the log, so each call gives only the lines written since the one before. The
  // checks for an exact list of lines rely on this.
  static std::vector<std::string> logged() { return test::LOG_LINES->take(); }
};

TEST_F(Pages, PushMessageStoresTheDefinitionOfItsLine) {
  // Each case is a line, the data type and the properties expected from it. In the second, "u4"
  // gives U4 in any case of letters, and "Speed" has no colon and is dropped. "min:0" is
  // overwritten by "min:1" but keeps its place, "a:b:c" splits at its first colon, ":x" has an
  // empty key, and "property:" takes the rest of the line, blanks included. Without a type word
  // the type is Num, unless "property:" names one, as F8 does.
  const char* cases[][3] = {
      {"", R"("Num")", ""},
      {"u4 Speed pkg:Pump min:0 a:b:c min:1 :x property:of \"it\"", R"("U4")",
       R"("pkg":"Pump","min":"1","a":"b:c","":"x","property":"of \"it\"")"},
      {"max:9 min:1", R"("Num")", R"("max":"9","min":"1")"},
      {"property:F8", R"("F8")", R"("property":"F8")"},
      {"char(12)", R"({"Char":12})", ""},
      {"enum.Mode", R"({"Enum":"MODE"})", ""},
  };
  for (const auto& [line, type, properties] : cases) {
    ASSERT_EQ(PushMessage("P", "L1", "Speed", line), 1) << GetLastPushError();
    // Doubled braces stand for single ones in a fmt format; the single pairs take the type and the
    // properties.
    const auto json = fmt::format(
        R"({{"key":"Speed","data_type":{},"properties":{{{}}},"file_path":""}})", type, properties);
    // All cases push the same key, so a single row after each shows that a push replaces the row
    // before it.
    EXPECT_THAT(rows_of("P"), ElementsAre(Pair("L1.Speed", json)));
  }
  EXPECT_THAT(logged(), Contains("INFO push_message OK: L1.Speed"));
}

TEST_F(Pages, LockedDatabaseIsReportedToThePushingThread) {
  const Path path = file_of("P", ".db");
  {
    // Keeps the database open until the inner scope ends; the push after that scope succeeds only
    // because this handle is gone.
    const auto holder = project_db::open_database(path).value();
    // For an enum a locked database is only a warning: the call still gives 1 and leaves the last
    // push error empty.
    EXPECT_EQ(PushEnum("P", "", "Mode", MODE), 1);
    EXPECT_THAT(logged(), Contains(StartsWith("WARNING push_enum DB open failed: Database is")));
    EXPECT_STREQ(GetLastPushError(), "");

    EXPECT_EQ(PushMessage("P", "L1", "Speed", "U4"), -6);
    const std::string report = GetLastPushError();
    EXPECT_THAT(report, StartsWith("[code -6] DB locked (another process holds '" + to_text(path) +
                                   "'): Database is already open by another process."));
    EXPECT_THAT(logged(), ElementsAre("ERROR push_message failed " + report));
    // The last error is kept per thread, so a new thread finds none although this one has just
    // failed.
    std::thread([] { EXPECT_STREQ(GetLastPushError(), ""); }).join();
  }
  EXPECT_EQ(PushMessage("P", "L1", "Speed", "U4"), 1);
  EXPECT_STREQ(GetLastPushError(), "");
}

TEST_F(Pages, DamagedDatabaseIsNoLockWhateverItsName) {
  const Path path = file_of("Interlock", ".db");
  // The bytes are no database, and the path contains the word "lock". The error must therefore
  // come from the cause of the failure and not from a search for that word in a message that
  // quotes the path.
  ASSERT_TRUE(platform::write_file(path, std::string(8192, 'x')));
  EXPECT_EQ(PushMessage("Interlock", "L1", "Speed", "U4"), -6);
  EXPECT_EQ(GetLastPushError(),
            fmt::format("[code -6] DB open failed for '{0}': Failed to open database at {0}",
                        to_text(path)));
}

TEST_F(Pages, ProjectNameCannotLeaveItsFolder) {
  // Windows drops a name's last dots and blanks: "name." would be project "name"'s folder.
  // Nor can it hold what either system cannot: Windows keeps <>:"/\\|?* and the controls, and
  // "P_auth.db" must fit in 255 bytes.
  for (const std::string& project : std::initializer_list<std::string>{
           "../up", "a\\b", "C:", "..", ". .", "name ", "trail...", "name.", "a|b", "a?b", "a*b",
           "a<b>", "a\"b", "a\tb", "a\nb", std::string(248, 'p')}) {
    SCOPED_TRACE(project);
    EXPECT_EQ(PushMessage(project.c_str(), "L1", "Speed", "U4"), -4);
    EXPECT_THAT(GetLastPushError(), testing::EndsWith("') failed: invalid argument"));
    // An enum push reports success even for a refused name; only the log tells of the failure.
    EXPECT_GT(PushEnum(project.c_str(), "", "Mode", MODE), 0);
    EXPECT_EQ(IsPageExistsFromDB(project.c_str(), "A/B"), 0);
    const auto lines = logged();
    EXPECT_THAT(lines, Contains(HasSubstr("resolve_db_path failed: DirCreateFailed(\"")));
    EXPECT_THAT(lines, Contains(HasSubstr("': invalid project name — run `zolt push ")));
  }
  // Must come before the pushes below, which make this folder; until here no refused name may have
  // created anything.
  EXPECT_FALSE(platform::path_exists(databases()));
  // An empty name is accepted and puts its file, ".db", directly in the databases folder.
  EXPECT_EQ(PushMessage("", "L1", "Speed", "U4"), 1);
  EXPECT_TRUE(platform::path_exists(databases() / ".db"));
  // "_auth.db" adds 8 bytes, so 247 gives exactly 255, while the 248 refused above would give 256.
  const std::string longest(247, 'p');
  EXPECT_EQ(PushMessage(longest.c_str(), "L1", "Speed", "U4"), 1);
  EXPECT_TRUE(platform::path_exists(databases() / longest / (longest + ".db")));
}

TEST_F(Pages, PushEnumAppendsAndJoinsTheEnumsInTheDatabase) {
  // The trailing comma makes the text invalid JSON, which gives -44 before anything is stored.
  EXPECT_EQ(PushEnum("P", "", "Mode", (std::string(MODE) + ",").c_str()), -44);
  ASSERT_EQ(PushMessage("P", "app.enum", "Old", ""), 1);
  EXPECT_EQ(PushEnum("P", "", "other", MODE), 1);
  // The last part of the key comes from the JSON's "key", not from the argument "other". The dot
  // inside "app.enum" is escaped with a backslash, unlike the one before "Mode".
  EXPECT_EQ(rows_of("P")["app\\.enum.Mode"],
            R"({"name":"Mode","values":[{"name":"Off","value":0},{"name":"On","value":7}]})");

  // Once a page "L1/Main.enum" has a row, the same push stores the enum there as well and returns
  // 2 instead of 1. The dot in this page's name is not escaped.
  ASSERT_EQ(PushMessage("P", "L1/Main.enum", "Color", ""), 1);
  EXPECT_EQ(PushEnum("P", "", "other", MODE), 2);
  EXPECT_THAT(rows_of("P"), Contains(Key("L1/Main.enum.Mode")));
  EXPECT_THAT(logged(), Contains("INFO push_enum DB OK: L1/Main.enum.Mode"));
}

TEST_F(Pages, NewMessageGoesToTheApplicationPipe) {
  standin::PipeServer pipe(standin::APP_PIPE);
  NewMessage("A", "hello");
  EXPECT_TRUE(pipe.received().wait_for("A:hello"));
}

TEST_F(Pages, PageListFile) {
  const Path list = file_of("P", ".tables");
  // file_of has already made the folder, so just the file is missing. That is error 2 on both
  // systems, whereas a missing folder would be error 3 on Windows.
  EXPECT_EQ(IsPageExistsFromDB("P", "A/B"), 0);
  EXPECT_THAT(logged(), Contains(testing::EndsWith(" (os error 2) — run `zolt push P` first")));

  // A line ends at "\n", and a "\r" directly before it is dropped. The last line has no "\n" and
  // so keeps its "\r", and the blank after "C/D" belongs to the name. Hence "E/F\r" is found, but
  // "E/F" and "C/D" are not.
  ASSERT_TRUE(platform::write_file(list, "A/B\r\n\nC/D \nE/F\r"));
  // A backslash in the asked name matches a slash, while case must agree. "E/F" has to stay last,
  // as the next check reads the last log line.
  const std::pair<const char*, int> cases[] = {{"A\\B", 1}, {"", 1},      {"a/b", 0},
                                               {"C/D", 0},  {"E/F\r", 1}, {"E/F", 0}};
  for (const auto& [page, listed] : cases) EXPECT_EQ(IsPageExistsFromDB("P", page), listed) << page;
  EXPECT_EQ(logged().back(), "WARNING [PageExistsFromDB] Page table 'E/F' not found in '" +
                                 to_text(list) + "' (3 entries)");

  // The byte 0xFF never occurs in UTF-8. It spoils the whole list, so even the good line "A/B" is
  // not found.
  ASSERT_TRUE(platform::write_file(list, "A/B\n\xff"));
  EXPECT_EQ(IsPageExistsFromDB("P", "A/B"), 0);
  EXPECT_THAT(logged(), ElementsAre(HasSubstr("stream did not contain valid UTF-8")));
}

TEST_F(Pages, SavePageFileCreatesFoldersAndReplaces) {
  const Path file = test::home() / "new" / "folder" / "main.page";
  EXPECT_EQ(DocumentSavePageFile("a longer text", to_text(file).c_str()), 1);
  // The second text is shorter than the first, so any rest of the old page would show, and its
  // "\r\n" must come back unchanged.
  EXPECT_EQ(DocumentSavePageFile("é\r\n", to_text(file).c_str()), 1);
  EXPECT_EQ(platform::read_file(file).value(), "é\r\n");
  EXPECT_EQ(DocumentSavePageFile("x", to_text(file.parent_path()).c_str()), -1);
  EXPECT_EQ(DocumentSavePageFile("x", ""), -1);
  // The system's text and number, as every export writes them.
  EXPECT_THAT(logged(), Contains(AllOf(StartsWith("ERROR DocumentSavePageFile error: "),
                                       HasSubstr(" (os error "), testing::EndsWith(")")))
                            .Times(2));
}

// A path that names no file is refused before a folder is made, and a save that fails removes
// the folders that it made.
TEST_F(Pages, ARefusedSaveLeavesNoFolderBehind) {
  const Path folder = test::home() / "refused";
  ASSERT_TRUE(platform::create_folders(folder));
  // The first two paths end in a slash and in "..", so they name no file. The third does name one,
  // but with 300 characters, more than the usual limit of 255.
  for (const std::string& path :
       {to_text(folder) + "/new folder/new sub/", to_text(folder) + "/new folder/new sub/..",
        to_text(folder / "new folder" / "new sub" / std::string(300, 'n'))}) {
    logged();
    EXPECT_EQ(DocumentSavePageFile("x", path.c_str()), -1) << path;
    EXPECT_THAT(logged(), ElementsAre(StartsWith("ERROR DocumentSavePageFile error: "))) << path;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 0) << path;
  }
}

// A page that the host made read-only is saved only where a plain write would change it (by an
// account that may write any file), and otherwise refused untouched.
TEST_F(Pages, AReadOnlyPageIsSavedAsAPlainWriteWouldBe) {
  const Path page = test::home() / "read-only" / "main.page";
  ASSERT_EQ(DocumentSavePageFile("old", to_text(page).c_str()), 1);
  std::filesystem::permissions(page, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
  // Opening for append changes nothing in the page, yet tells whether this account may write
  // despite the mode, as root may. The answer decides which outcome is expected below.
  const bool writable = platform::File::open(page, platform::File::Mode::Append).has_value();
  EXPECT_EQ(DocumentSavePageFile("new", to_text(page).c_str()), writable ? 1 : -1);
  EXPECT_EQ(platform::read_file(page).value(), writable ? "new" : "old");
  // Holds in both outcomes: a save that goes through must leave the page read-only as well.
  EXPECT_EQ(std::filesystem::status(page).permissions() & std::filesystem::perms::owner_write,
            std::filesystem::perms::none);
  // Windows does not delete a read-only file, so the write permission is given back.
  std::filesystem::permissions(page, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
}

// The host may read a page while another thread saves it again.
TEST_F(Pages, AReaderSeesTheOldPageOrTheNewOneButNeverAPart) {
  const Path folder = test::home() / "reader";
  const std::string file = to_text(folder / "read.page");
  // The texts differ in letter and in length, 1048576 against 786432 bytes, so a cut or mixed page
  // equals neither.
  const std::string first(1 << 20, 'a');
  const std::string second(3 << 18, 'b');
  ASSERT_EQ(DocumentSavePageFile(first.c_str(), file.c_str()), 1);
  std::atomic<bool> saving = true;
  std::thread saver([&] {
    // Round 0 writes the second text, since the first is already there; thus each save changes the
    // page.
    for (int round = 0; round < 100; ++round) {
      EXPECT_EQ(DocumentSavePageFile((round % 2 == 0 ? second : first).c_str(), file.c_str()), 1);
    }
    saving = false;
  });
  int torn = 0;
  while (saving) {
    const auto read = platform::read_file(folder / "read.page");
    // A read that fails is not counted as torn; only a page with wrong contents is.
    if (read && *read != first && *read != second) ++torn;
    // On Windows a file that is open cannot be replaced, and the save waits for a moment between
    // reads, as between a host's reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  saver.join();
  EXPECT_EQ(torn, 0);
  const auto names = std::distance(std::filesystem::directory_iterator(folder), {});
  EXPECT_EQ(names, 1) << "no temporary file is left";
}

// Two threads save one page again and again while a third reads it: every save succeeds, the
// reader sees only whole pages that a save wrote, and nothing is left beside the page.
TEST_F(Pages, TwoSaversAndAReaderTearNothing) {
  const Path folder = test::home() / "two savers";
  const std::string file = to_text(folder / "read.page");
  const std::string texts[] = {std::string(300000, 'a'), std::string(200000, 'b'),
                               std::string(250000, 'c')};
  ASSERT_EQ(DocumentSavePageFile(texts[0].c_str(), file.c_str()), 1);
  // Counts the savers still at work, so the reader goes on until both are done.
  std::atomic<int> saving = 2;
  std::atomic<int> failed = 0;
  const auto saver = [&](int first) {
    for (int round = 0; round < 200; ++round) {
      // The savers start at 1 and 2, so in the same round they write different texts: in round 0
      // the "b" and the "c" text, in round 1 the "c" and the "a" text.
      if (DocumentSavePageFile(texts[(first + round) % 3].c_str(), file.c_str()) != 1) ++failed;
    }
    --saving;
  };
  std::thread one(saver, 1);
  std::thread two(saver, 2);
  int torn = 0;
  while (saving > 0) {
    const auto read = platform::read_file(folder / "read.page");
    if (read && std::ranges::find(texts, *read) == std::end(texts)) ++torn;
  }
  one.join();
  two.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(torn, 0);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(to_text(entry.path().filename()));
  }
  EXPECT_THAT(names, ElementsAre("read.page")) << "no new file is left beside the page";
  EXPECT_THAT(logged(), testing::IsEmpty());
}

// The new file beside a page must fit the name limit too (255 bytes, or 255 UTF-16 units on
// Windows).
TEST_F(Pages, NamesUpToTheSystemsLimitAreSaved) {
  const Path folder = test::home() / "long";
  // Two bytes a turn give 254, and the "x" added below makes 255 bytes but only 128 UTF-16 units.
  // Cutting this name at an odd number of bytes would split a character.
  std::string accented;
  while (accented.size() < 254) accented += "\xC3\xA9";
  for (const std::string& name :
       {std::string(235, 'n'), std::string(245, 'n'), std::string(255, 'n'), accented + "x"}) {
    const std::string file = to_text(folder / platform::to_path(name));
    EXPECT_EQ(DocumentSavePageFile("first", file.c_str()), 1) << name.size();
    EXPECT_EQ(DocumentSavePageFile("second", file.c_str()), 1) << name.size();
    EXPECT_EQ(platform::read_file(platform::to_path(file)).value(), "second");
  }
  // Four names were each saved twice, so four files means that the second save replaced the first.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 4)
      << "no temporary file is left";
}

// A host may hold the page open, and the library's own document reader may be reading it, while
// it is saved again.
TEST_F(Pages, ASaveWhileThePageIsOpenSucceeds) {
  const Path folder = test::home() / "open";
  const std::string file = to_text(folder / "table.csv");
  ASSERT_EQ(DocumentSavePageFile("Tag,V\na,1\n", file.c_str()), 1);
  {
    // The C runtime's open shares no deletion, so on Windows nothing may replace the file.
    std::ifstream held(folder / "table.csv", std::ios::binary);
    ASSERT_TRUE(held);
    EXPECT_EQ(DocumentSavePageFile("Tag,V\nb,2\n", file.c_str()), 1);
  }
  EXPECT_EQ(platform::read_file(folder / "table.csv").value(), "Tag,V\nb,2\n");

  std::atomic<bool> saving = true;
  std::atomic<int> reads = 0;
  std::thread reader([&] {
    // The second condition makes sure of at least one read, even if all saves are over before this
    // thread starts.
    while (saving || reads == 0) {
      int32_t status = 0;
      DocumentCatchTable(file.c_str(), "Tag,V", 0, &status);
      ++reads;
    }
  });
  for (int round = 0; round < 50; ++round) {
    EXPECT_EQ(DocumentSavePageFile(round % 2 ? "Tag,V\nc,3\n" : "Tag,V\nd,4\n", file.c_str()), 1);
  }
  saving = false;
  reader.join();
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(to_text(entry.path().filename()));
  }
  // Wine's replace may leave a file of its own ("rf….tmp") while a reader holds the old file.
  EXPECT_THAT(names, Contains("table.csv"));
  EXPECT_THAT(names, testing::Not(Contains(StartsWith("table.csv."))))
      << "no temporary file is left";
}

}  // namespace
}  // namespace zolt
