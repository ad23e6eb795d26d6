/*
 * Runs the exports under a file size limit set with setrlimit, so that writes fail part way, much
 * as on a full disk. SIGXFSZ is ignored first, because its default action ends the process; with
 * that done, a write past the limit returns an error instead. The tests then compare return codes,
 * reported texts and what is left on disk.
 */
#include <sys/resource.h>

#include <csignal>

#include <gmock/gmock.h>

#include "platform/file.h"
#include "support/host_log.h"
#include "support/temporary_home.h"
#include "zoltiolib.h"

namespace zolt {
namespace {

using testing::StartsWith;

TEST(PagesOnFullDisk, FailedWritesAreReported) {
  test::capture_log();
  ASSERT_EQ(PushMessage("P", "L1", "Small", "U4"), 1);
  constexpr rlim_t LIMIT = 8 << 20;
  std::signal(SIGXFSZ, SIG_IGN);
  // This lowers the hard limit too, which an unprivileged process cannot raise again, so the limit
  // stays for the rest of the process.
  const rlimit limit{LIMIT, LIMIT};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const std::string text(LIMIT, 'x');

  const auto json = R"({"key":"Big","list":{"items":[{"number":0,"text":")" + text + "\"}]}}";
  // A failed store still gives 1 here and shows only as a warning, whereas PushMessage below
  // returns -7.
  EXPECT_EQ(PushEnum("P", "", "Big", json.c_str()), 1);
  EXPECT_THAT(test::LOG_LINES->take().back(),
              StartsWith("WARNING store_page failed for 'app\\.enum.Big': "));

  EXPECT_EQ(PushMessage("P", "L1", "Big", ("A property:" + text).c_str()), -7);
  EXPECT_THAT(GetLastPushError(), StartsWith("[code -7] store_page failed for 'L1.Big': "));
  EXPECT_EQ(PushMessage("P", "L1", "Small", "U8"), 1) << GetLastPushError();
}

// As on a full disk, the new page cannot be written whole.
TEST(PagesOnFullDisk, AFailedSaveLeavesTheOldPageWhole) {
  const Path folder = test::home() / "pages";
  const std::string file = platform::to_text(folder / "main.page");
  ASSERT_EQ(DocumentSavePageFile("the old page", file.c_str()), 1);
  rlimit usual{};
  getrlimit(RLIMIT_FSIZE, &usual);
  std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit drops, so the usual one can be put back before the checks; 8192 bytes are
  // twice what fits.
  const rlimit limit{4096, usual.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const int32_t saved = DocumentSavePageFile(std::string(8192, 'n').c_str(), file.c_str());
  setrlimit(RLIMIT_FSIZE, &usual);
  EXPECT_EQ(saved, -1);
  EXPECT_EQ(platform::read_file(platform::to_path(file)).value(), "the old page");
  const auto names = std::distance(std::filesystem::directory_iterator(folder), {});
  EXPECT_EQ(names, 1) << "no temporary file is left";
}

}  // namespace
}  // namespace zolt
