/*
 * Checks that a text result outlives another thread's calls and `FreeBytes`, and that null,
 * malformed and long texts still produce log lines.
 */
#include <thread>

#include <gmock/gmock.h>

#include "support/host_log.h"

namespace zolt::test {
namespace {

using testing::ElementsAre;

TEST(Frame, ATextResultBelongsToItsThread) {
  const char* version = GetVersion();
  std::thread([] {
    const std::string first = GenerateULID();
    EXPECT_EQ(first.size(), 26u);
    EXPECT_EQ(first.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos);
    EXPECT_NE(first, GenerateULID());
  }).join();

  void* pointer = const_cast<char*>(version);
  // `FreeBytes` nulls the caller's pointer, yet the text behind `version` stays readable
  // afterwards.
  FreeBytes(&pointer);
  FreeBytes(nullptr);
  EXPECT_EQ(pointer, nullptr);
  EXPECT_STREQ(version, "1.1.80");
}

TEST(Frame, NullInvalidAndLongArgumentsAreTaken) {
  capture_log();
  const std::string long_text(10'000, 'x');
  WriteLog("test", nullptr);
  // `\xC3` opens a two-byte UTF-8 sequence that `(` cannot complete, so that byte alone becomes
  // U+FFFD.
  WriteLog("test", "\xC3(");
  WriteLog("test", long_text.c_str());
  EXPECT_THAT(LOG_LINES->items(),
              ElementsAre("INFO test ", "INFO test \uFFFD(", "INFO test " + long_text));
}

}  // namespace
}  // namespace zolt::test
