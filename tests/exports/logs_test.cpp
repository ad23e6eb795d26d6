/*
 * Drives the logging exports and follows each line to the places it may reach: the host's
 * callback, the console, the application log, a logger's own folder and the flow logs. Each of
 * these has its own level and its own way of writing a text, so one call is often checked at
 * several of them. Host lines are read from `LOG_LINES`, files from under the temporary home. The
 * last tests cover the profiling folder and the state reports.
 */
#include <thread>

#include <gmock/gmock.h>

#include "platform/process.h"
#include "support/files.h"
#include "support/host_log.h"

namespace zolt::test {
namespace {

using testing::AnyOf;
using testing::Contains;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::IsSupersetOf;
using testing::Not;
using testing::StartsWith;

Path logs() { return zolt_folder(home()) / "logs"; }

// Polls the files, so a line may reach them after the call that logged it has returned. Tests that
// look for the absence of a line must first wait for a later one.
bool application_log_gets(std::string_view part) {
  return eventually([&] { return contains(read_folder(logs() / "app" / "test"), part); });
}

TEST(Logs, EachLevelReachesItsOutputs) {
  capture_log();
  testing::internal::CaptureStdout();
  WriteDebugLog("test", "hidden");
  WriteLog("unknown", "hidden");
  WriteLog("test", "{} \"quoted\"");
  WriteWarningLog("test", "careful");
  WriteJsonLog("test", 7, "any", "{");
  const std::string console = testing::internal::GetCapturedStdout();

  // `std::size` of a literal counts its NUL, so this skips 24 characters: the 23 of the timestamp
  // and one of the two spaces before `WARN`. Comparing all that remains also proves that no INFO
  // line was printed.
  EXPECT_EQ(console.substr(std::size("2024-05-01T13:45:12.345")), " WARN test careful\n");
  EXPECT_THAT(LOG_LINES->items(),
              ElementsAre("INFO test {} \"quoted\"", "WARNING test careful", "INFO test any {"));
  EXPECT_TRUE(application_log_gets(R"("level":"INFO","fields":{"message":"test {} \"quoted\""}})"));
  EXPECT_TRUE(application_log_gets(R"("level":"WARN","fields":{"message":"test careful"}})"));
}

TEST(Logs, TheFilterVariableHoldsBackLowerLevels) {
  // Set before the log starts, as the variable is evaluated during its set-up.
  platform::set_env("ZOLT_LOG", "error");
  capture_log();
  WriteWarningLog("test", "hidden");
  WriteErrorLog("test", "shown");
  EXPECT_THAT(LOG_LINES->items(), ElementsAre("ERROR test shown"));
}

TEST(Logs, AnUnknownFilterWordIsSaidOnceAndInfoIsUsed) {
  platform::set_env("ZOLT_LOG", "verbose");
  testing::internal::CaptureStdout();
  capture_log();
  NewLogger("again", 0, 0, 0);
  WriteDebugLog("test", "hidden");
  WriteLog("test", "shown");
  const std::string console = testing::internal::GetCapturedStdout();

  const std::string said =
      R"(ZOLT_LOG="verbose" names no level (trace, debug, info, warn, error, off); logging at INFO)";
  EXPECT_THAT(console, HasSubstr(" WARN " + said + "\n"));
  // Equal first and last positions mean a single occurrence. The check above is needed as well,
  // since both searches would give `npos` for a text that is absent.
  EXPECT_EQ(console.find(said), console.rfind(said));
  // The warning about the variable is on the console and in the application log, but not among the
  // lines that this host heard.
  EXPECT_THAT(LOG_LINES->items(), ElementsAre("INFO test shown"));
  EXPECT_TRUE(application_log_gets("names no level (trace, debug"));
}

// The host hears what the variable lets through; the console and the application log keep their
// own levels.
TEST(Logs, TheFilterVariableLetsDebugLinesReachTheHost) {
  platform::set_env("ZOLT_LOG", "debug");
  capture_log();
  testing::internal::CaptureStdout();
  WriteDebugLog("test", "shown");
  char* value = nullptr;
  const int32_t read = Get("Tank", "Level", &value);
  WriteLog("test", "last");
  const std::string console = testing::internal::GetCapturedStdout();

  EXPECT_EQ(read, -2);
  const auto lines = LOG_LINES->items();
  EXPECT_THAT(lines, Contains("DEBUG test shown"));
  EXPECT_THAT(lines, Contains("DEBUG Get: Tank+Level → full_key=Level → resolved=Level"));
  // The last line is at INFO, which shows that it was forwarded after the debug lines, in the
  // order of the calls.
  EXPECT_EQ(lines.back(), "INFO test last");
  EXPECT_THAT(console, Not(HasSubstr("DEBUG")));
  // Once this later line is in the file, the missing DEBUG lines cannot merely be late.
  ASSERT_TRUE(application_log_gets("test last"));
  EXPECT_THAT(read_folder(logs() / "app" / "test"), Not(HasSubstr(R"("level":"DEBUG")")));
}

TEST(Logs, ALineWrittenInsideTheLogCallbackIsKeptButNotForwarded) {
  NewLogger("test", 0, 0, 0);
  SetSysMessageCallback([](const char*, const char* message) {
    NewLogger("other", 0, 0, 0);
    // Forwarding this line would call the callback again from inside itself, without end. It is
    // kept in the application log of the logger `test` files, though the host never hears it.
    WriteLog("other", "nested");
    LOG_LINES->add(message);
  });
  WriteLog("test", "outer");
  EXPECT_THAT(LOG_LINES->items(), ElementsAre("test outer"));
  EXPECT_TRUE(application_log_gets("other nested"));
}

TEST(Logs, ALoggerWithAFolderWritesCsvThereUntilItIsReplaced) {
  capture_log();
  const Path folder = home() / "own" / "folder";
  ASSERT_EQ(NewLoggerWithPath("pumps", platform::to_text(folder).c_str()), 0);
  WriteWarningLog("pumps", "a,b");
  ASSERT_EQ(NewLogger("pumps", 0, 0, 0), 0);
  WriteLog("pumps", "started");
  // The skipped 13 characters are the 12 of the time and the comma after it. The message is quoted
  // because it holds a comma. The comparison covers the whole folder, so `started` did not go
  // there, and the host's list below shows that the CSV line was not forwarded.
  EXPECT_EQ(read_folder(folder).substr(std::size("13:45:12.345")), "WARN,\"a,b\"\n");
  EXPECT_THAT(LOG_LINES->items(), ElementsAre("INFO pumps started"));
}

TEST(Logs, UnsafeNamesAndBlockedFoldersAreRefusedAndALaterCallSucceeds) {
  const std::string folder = platform::to_text(home());
  // What either system cannot hold is refused on both: Windows keeps <>:"/\\|?* and the
  // controls, and no system holds a level of more than 255 bytes.
  for (const char* name : {"../out",       "/out",        "C:out",
                           "a\\..\\out",   "con",         "line1/Lpt1.log",
                           "CONIN$",       "com0",        "LPT\xC2\xB2.log",
                           "press:stream", "name.",       "name ",
                           "line1./load",  "line1/load ", "a<b",
                           "a>b",          "a\"b",        "a|b",
                           "a?b",          "line1/a*",    "a\tb",
                           "line1/a\nb",   "a\x1B[2J"}) {
    EXPECT_EQ(NewLogger(name, 0, 0, 0), -26) << name;
    EXPECT_EQ(NewLoggerWithPath(name, folder.c_str()), -26) << name;
  }
  for (const std::string& name : {std::string(256, 'a'), "line1/" + std::string(256, 'a')}) {
    EXPECT_EQ(NewLogger(name.c_str(), 0, 0, 0), -26) << name;
    EXPECT_EQ(NewLoggerWithPath(name.c_str(), folder.c_str()), -26) << name;
  }
  // The refusals come before anything is created: not even a parent folder is left behind.
  EXPECT_TRUE(std::filesystem::is_empty(home()));

  platform::create_folders(logs() / "app");
  // A plain file stands where the logger `blocked` needs its folder, so a valid name fails as
  // well. The call after the next one names this same file as the folder of a logger.
  platform::write_file(logs() / "app" / "blocked", "");
  EXPECT_EQ(NewLogger("blocked", 0, 0, 0), -26);
  EXPECT_EQ(NewLoggerWithPath("a", platform::to_text(logs() / "app" / "blocked").c_str()), -26);

  capture_log();
  // A refused flow log shows only as a warning to the host, one for each call. The tab in the last
  // name reaches that warning as the two characters `\t`.
  WriteFlowLog("../out", "", "");
  WriteFlowLog("line1/NUL", "", "");
  WriteFlowLog("line1:load", "", "");
  WriteFlowLog("line1/load.", "", "");
  WriteFlowLog("line1/load|2", "", "");
  WriteFlowLog("line1/load?", "", "");
  WriteFlowLog("line1/a\tb", "", "");
  EXPECT_THAT(
      LOG_LINES->items(),
      ElementsAre(StartsWith("WARNING Failed to create flow log directory for ../out: "),
                  StartsWith("WARNING Failed to create flow log directory for line1/NUL: "),
                  StartsWith("WARNING Failed to create flow log directory for line1:load: "),
                  StartsWith("WARNING Failed to create flow log directory for line1/load.: "),
                  StartsWith("WARNING Failed to create flow log directory for line1/load|2: "),
                  StartsWith("WARNING Failed to create flow log directory for line1/load?: "),
                  StartsWith("WARNING Failed to create flow log directory for line1/a\\tb: ")));
  EXPECT_FALSE(platform::path_exists(logs() / "out"));
  EXPECT_FALSE(platform::path_exists(logs() / "flows" / "line1"));

  // A logger with a folder has its name inside its files' names, which must fit there too.
  const Path own = home() / "own";
  // The fixed part of the file's name takes 18 bytes, and `std::size` counts 19 with the NUL,
  // hence the added 1. That leaves 237 bytes for the logger's name: 237 + 18 = 255 just fits, and
  // one more `a` is refused.
  const std::string longest(255 - std::size("2024-05-01-13..log") + 1, 'a');
  EXPECT_EQ(NewLoggerWithPath((longest + "a").c_str(), platform::to_text(own).c_str()), -26);
  EXPECT_EQ(NewLoggerWithPath("line1/load", platform::to_text(own).c_str()), -26);
  // Must stand before the successful call, which creates the folder.
  EXPECT_FALSE(platform::path_exists(own));
  ASSERT_EQ(NewLoggerWithPath(longest.c_str(), platform::to_text(own).c_str()), 0);
  WriteLog(longest.c_str(), "fits");
  EXPECT_THAT(read_folder(own), EndsWith(",INFO,fits\n"));
}

// The first line that a logger cannot write says so, once for all its threads, until the logger
// is registered again.
TEST(Logs, ALoggerThatCannotWriteSaysSoOnce) {
  capture_log();
  const Path folder = home() / "lines";
  const auto failures = [] {
    return std::ranges::count_if(LOG_LINES->items(), [](const std::string& line) {
      return line.starts_with("ERROR Failed to write to log file '") &&
             contains(line, "' of logger pumps: ");
    });
  };
  // Puts a plain file in the folder's place, so that later lines have nowhere to go. The assertion
  // leaves only this lambda when it fails, not the test.
  const auto block = [&] {
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(platform::write_file(folder, "not a folder"));
  };
  ASSERT_EQ(NewLoggerWithPath("pumps", platform::to_text(folder).c_str()), 0);
  WriteLog("pumps", "kept");
  block();
  {
    // The inner scope joins the writers at its end, so all 100 lines have been tried before the
    // failures are counted.
    std::vector<std::jthread> writers;
    for (int i = 0; i < 4; ++i) {
      writers.emplace_back([] {
        for (int line = 0; line < 25; ++line) WriteLog("pumps", "lost");
      });
    }
  }
  EXPECT_EQ(failures(), 1);

  std::filesystem::remove(folder);
  ASSERT_EQ(NewLoggerWithPath("pumps", platform::to_text(folder).c_str()), 0);
  WriteLog("pumps", "kept again");
  EXPECT_THAT(read_folder(folder), EndsWith(",INFO,kept again\n"));
  // Still the one failure from before: registering the logger again and writing with success adds
  // none.
  EXPECT_EQ(failures(), 1);
  block();
  WriteLog("pumps", "lost");
  WriteLog("pumps", "lost");
  // The new registration allows one more report, and the second lost line is silent again: two in
  // all, not three.
  EXPECT_EQ(failures(), 2);
}

// A text from the host can neither end the line that shows it and begin a forged one, nor drive
// the terminal: the host and the console see its controls escaped, whichever part of the library
// logs it, and the application log keeps it as it came, in JSON. The library's own lines, with
// their quotes, backslashes and arrows, are unchanged.
TEST(Logs, HostTextCanNeitherForgeALineNorDriveTheTerminal) {
  capture_log();
  // Holds a line break, an escape sequence, the one-character control U+009B and DEL, followed by
  // a backslash, quotes and an arrow that must come through unchanged.
  const std::string forged =
      "line1\r\n2026-01-01 ERROR forged line\x1B[2J\u009B6n\x7F C:\\a \"q\" \u2192";
  const std::string shown =
      R"(line1\r\n2026-01-01 ERROR forged line\u{1b}[2J\u{9b}6n\u{7f} C:\a "q" )"
      "\u2192";
  testing::internal::CaptureStdout();
  // The same text takes three ways into the log: an INFO line of the library, an ERROR line of the
  // library and a line that the host writes itself.
  EXPECT_EQ(PushFlow(nullptr, forged.c_str(), "line1.press",
                     R"({"name":"line1.press","steps":[{"NM":"a","IDX":0}]})"),
            1);
  EXPECT_EQ(CreateMemory(forged.c_str(), 1), -1);
  WriteErrorLog("test", forged.c_str());
  const std::string console = testing::internal::GetCapturedStdout();

  const auto lines = LOG_LINES->items();
  EXPECT_THAT(lines, IsSupersetOf({
                         "INFO [FFI] PushFlow: repo=" + shown + ", name=line1.press",
                         std::string("INFO [FFI] PushFlow result: name=line1.press \u2192 ret=1"),
                         "ERROR  CreateMemory is disabled. Use zolt server to manage memory. "
                         "(attempted: " +
                             shown + ", size: 1)",
                         "ERROR test " + shown,
                     }));
  for (const std::string& line : lines) EXPECT_FALSE(has_control_character(line)) << line;
  const auto console_lines = split(console, '\n');
  // The output ends with a newline, so the last piece is empty; the loop below passes over it.
  EXPECT_EQ(console_lines.back(), "");
  EXPECT_THAT(console_lines, Contains(EndsWith(" ERROR test " + shown)));
  for (const std::string_view line : console_lines) {
    EXPECT_FALSE(has_control_character(line)) << line;
    if (!line.empty()) {
      // Index 10 is where the date ends. A forged line that began on its own would have a space
      // there, as in `2026-01-01 ERROR`, and so fail.
      EXPECT_EQ(line[std::size("2024-05-01") - 1], 'T') << line;
      // The level begins after the 23 characters of the timestamp and is padded to five, which
      // gives `WARN` two spaces. INFO is not accepted here, since the console does not show it.
      EXPECT_THAT(line.substr(std::size("2024-05-01T13:45:12.345") - 1),
                  AnyOf(StartsWith(" ERROR "), StartsWith("  WARN ")))
          << line;
    }
  }
  // JSON escapes the controls below U+0020, the quotes and the backslash, while U+009B and DEL
  // stand in the file as they are. A reader of the JSON gets back exactly what the host passed.
  EXPECT_TRUE(application_log_gets(
      R"("fields":{"message":"test line1\r\n2026-01-01 ERROR forged line\u001b[2J)"
      "\u009B6n\x7F C:\\\\a \\\"q\\\" \u2192\"}}"));
}

// Standard error's lines show what the host named as the log's lines do.
TEST(Logs, StandardErrorShowsHostTextEscaped) {
  testing::internal::CaptureStderr();
  // The name is refused, but the diagnostic line that repeats it is written all the same, so it
  // has to be escaped there too.
  EXPECT_EQ(NewLogger("a\n[zoltiolibx64::DIAG] forged", 0, 0, 0), -26);
  ASSERT_TRUE(platform::write_file(home() / "file", ""));
  // The parent of this folder is a plain file, so creating it fails and the error line shows the
  // path.
  const std::string folder = platform::to_text(home() / "file" / "x") + "\n[zoltiolibx64] forged";
  EXPECT_EQ(NewLoggerWithPath("pumps", folder.c_str()), -26);
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_THAT(errors, HasSubstr("[zoltiolibx64::DIAG] init_tracing called for: "
                                "a\\n[zoltiolibx64::DIAG] forged\n"));
  EXPECT_THAT(errors, HasSubstr("x\\n[zoltiolibx64] forged': "));
  EXPECT_THAT(errors, Not(HasSubstr("\n[zoltiolibx64::DIAG] forged")));
  EXPECT_THAT(errors, Not(HasSubstr("\n[zoltiolibx64] forged")));
}

TEST(Logs, ANewFlowLogGetsOneHeaderHoweverManyThreadsStartIt) {
  {
    // Leaving the scope joins the eight writers, so the files are complete when they are read. The
    // two dots inside the name are accepted, unlike a leading `../`, and the null step info
    // becomes an empty field.
    std::vector<std::jthread> writers;
    for (int i = 0; i < 8; ++i)
      writers.emplace_back(WriteFlowLog, "line1/press..load", nullptr, "x");
  }
  const Path folder = logs() / "flows" / "line1" / "press..load";
  const std::string rows = read_folder(folder);
  EXPECT_THAT(rows, StartsWith("Timestamp,Category,Step Info,Status,Spend (ms),Message\n"));
  EXPECT_THAT(rows, EndsWith(",USER,,LOG,-,x\n"));
  // There are two files at midnight.
  const auto files = std::distance(std::filesystem::directory_iterator(folder), {});
  // Eight rows and one header for each file: 9 lines with one file, 10 with two. A header written
  // twice would raise the count.
  EXPECT_EQ(std::ranges::count(rows, '\n'), 8 + files);
}

TEST(Diagnostics, ProfilingNeedsItsFolder) {
  capture_log();
  // A plain file named `zolt` blocks the profile folder. Once it is removed, the second call
  // succeeds, so the first failure is not remembered.
  platform::write_file(home() / "zolt", "");
  EXPECT_EQ(EnableProfiling(), -1);
  EXPECT_TRUE(wait_for_log("ERROR Failed to create profile directory: "));
  std::filesystem::remove(home() / "zolt");
  EXPECT_EQ(EnableProfiling(), 1);
  EXPECT_TRUE(platform::path_exists(home() / "zolt" / "logs" / "app" / "profile"));
}

TEST(Diagnostics, Reports) {
  NewLogger("test", 0, 0, 0);
  // A text result taken inside the log callback must not replace the export's own.
  SetSysMessageCallback([](const char*, const char*) { GetVersion(); });
  // Logging the usage runs the callback, and its `GetVersion` also gives a text result on this
  // thread. The returned text must still be the memory report.
  EXPECT_THAT(LogMemoryUsage(), AllOf(StartsWith("WorkingSet="), HasSubstr("KB PagefileUsage=")));

  // The single logger is the one registered above; the order of the keys counts, as the whole text
  // is compared.
  const std::string_view expected =
      R"({"flows":0,"flow_trace_ids":0,"step_execution_times":0,"step_execution_states":0,)"
      R"("completed_step_times":0,"step_gantt_event_ids":0,"flow_task_ids":0,)"
      R"("grpc_client_connected":false,"model_binding_cache":0,"packages":0,"memory_groups":0,)"
      R"("loggers":1})";
  char* report = nullptr;
  EXPECT_EQ(GetGlobalStateReport(&report), std::ssize(expected));
  EXPECT_EQ(report, expected);
  // A null pointer for the result is accepted, and the length is returned as before.
  EXPECT_EQ(GetGlobalStateReport(nullptr), std::ssize(expected));
}

}  // namespace
}  // namespace zolt::test
