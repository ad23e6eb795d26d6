// Every line that reaches the host's log function, the console or standard error passes the log's
// one escape, so a text from outside can neither forge a line nor drive a terminal. The compiler
// holds the callbacks layer to it (only `logger::Log` may call the log function); this holds the
// sources to it, so that no second way is opened beside them.
#ifndef _WIN32
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>

namespace zolt {
namespace {

namespace fs = std::filesystem;
using testing::UnorderedElementsAreArray;

// The files of src/, as paths below it, that hold `word`.
std::vector<std::string> files_with(std::string_view word) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(ZOLT_SOURCES)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path());
    std::stringstream text;
    text << file.rdbuf();
    if (text.str().find(word) != std::string::npos) {
      found.push_back(fs::relative(entry.path(), ZOLT_SOURCES).generic_string());
    }
  }
  return found;
}

struct Way {
  const char* word;
  std::vector<std::string> only_in;
};

TEST(OnePath, NoLineReachesTheHostOrTheConsoleAroundTheEscape) {
  const Way ways[] = {
      // The slot of the log function, and its one invoker.
      {"SYS_MESSAGE_CALLBACK", {"callbacks/callbacks.cpp"}},
      {"SysMessageCallback host", {"callbacks/callbacks.cpp"}},
      {"SysMessageCallbackSlot::invoke", {"callbacks/callbacks.cpp", "logger/log.cpp"}},
      {"SysMessageCallbackSlot",
       {"callbacks/callbacks.h", "callbacks/callbacks.cpp", "logger/log.cpp",
        "exports/callbacks.cpp"}},
      // Standard output gets the log's console lines and the constant banner; standard error the
      // log's lines, and the job failures of a thread that runs before the log is set up, which
      // escape in the same way.
      {"write_stdout(",
       {"platform/process.h", "platform/posix/process.cpp", "platform/windows/process.cpp",
        "logger/log.cpp", "lifecycle/sync.cpp"}},
      {"write_stderr(",
       {"platform/process.h", "platform/posix/process.cpp", "platform/windows/process.cpp",
        "logger/log.cpp", "base/workers.cpp"}},
  };
  for (const Way& way : ways) {
    EXPECT_THAT(files_with(way.word), UnorderedElementsAreArray(way.only_in)) << way.word;
  }
}

}  // namespace
}  // namespace zolt
#endif
