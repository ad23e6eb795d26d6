// Saves of one page by several processes and threads at once: each takes its turn, each succeeds,
// and a reader only ever sees a page that one of them wrote, whole.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <thread>

#include <gmock/gmock.h>

#include "platform/file.h"
#include "support/host_log.h"
#include "support/temporary_home.h"
#include "zoltiolib.h"

namespace zolt {
namespace {

using platform::read_file;
using platform::to_text;

// The text that `saver` writes in `round`: a line that names them, then filler of a length of its
// own, then an end line, so that a reader can tell a whole page from a part or a mix.
std::string text_of(int saver, int round) {
  const std::string head = std::to_string(saver) + " " + std::to_string(round) + "\n";
  const size_t filler = 20000 + static_cast<size_t>((saver * 7919 + round * 104729) % 40000);
  return head + std::string(filler, static_cast<char>('a' + saver % 26)) + "\nend\n";
}

// Whether `page` is a text that some saver wrote.
bool is_whole(const std::string& page) {
  int saver = -1;
  int round = -1;
  if (std::sscanf(page.c_str(), "%d %d\n", &saver, &round) != 2 || saver < 0 || round < 0) {
    return false;
  }
  return page == text_of(saver, round);
}

constexpr int PROCESSES = 2;
constexpr int THREADS = 4;
constexpr int ROUNDS = 150;

// Saves from `THREADS` threads, each `ROUNDS` times; the number of saves that did not return 1.
int save_from_threads(const std::string& page, int first_saver) {
  std::atomic<int> failed = 0;
  std::vector<std::thread> savers;
  for (int thread = 0; thread < THREADS; ++thread) {
    savers.emplace_back([&, saver = first_saver + thread] {
      for (int round = 0; round < ROUNDS; ++round) {
        if (DocumentSavePageFile(text_of(saver, round).c_str(), page.c_str()) != 1) ++failed;
      }
    });
  }
  for (auto& saver : savers) saver.join();
  return failed;
}

TEST(SaveTurns, ProcessesAndThreadsSavingOnePageAllSucceedAndNeverMix) {
  test::capture_log();
  const Path folder = test::home() / "turns";
  const Path page = folder / "main.page";
  ASSERT_EQ(DocumentSavePageFile(text_of(0, 0).c_str(), to_text(page).c_str()), 1);

  std::vector<pid_t> children;
  for (int process = 0; process < PROCESSES; ++process) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(std::min(save_from_threads(to_text(page), process * THREADS), 250));
    ASSERT_GT(child, 0);
    children.push_back(child);
  }
  std::atomic<bool> saving = true;
  int reads = 0;
  int torn = 0;
  std::string example;
  std::thread reader([&] {
    while (saving) {
      const auto read = read_file(page);
      ++reads;
      if (!read || !is_whole(*read)) {
        if (torn++ == 0) example = read ? read->substr(0, 40) : "unread";
      }
    }
  });
  int failed = 0;
  for (const pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    failed += WIFEXITED(status) ? WEXITSTATUS(status) : 1000;
  }
  saving = false;
  reader.join();
  EXPECT_EQ(failed, 0) << "saves that did not return 1";
  EXPECT_EQ(torn, 0) << "of " << reads << " reads, such as: " << example;
  EXPECT_TRUE(is_whole(read_file(page).value()));
  EXPECT_THAT(test::LOG_LINES->take(), testing::IsEmpty());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1)
      << "no new file is left beside the page";
}

// A page with a second name is written in place; two such saves at once take turns on the file,
// whichever name each goes by, and the page is the one or the other, never a mix.
TEST(SaveTurns, TwoSavesInPlaceNeverMix) {
  const Path folder = test::home() / "in-place";
  ASSERT_TRUE(platform::create_folders(folder));
  const Path page = folder / "main.page";
  ASSERT_TRUE(platform::write_file(page, "old"));
  std::filesystem::create_hard_link(page, folder / "second-name.page");
  const std::string names[] = {to_text(page), to_text(folder / "second-name.page")};

  constexpr int MIXING_ROUNDS = 300;
  std::barrier start(2);
  std::atomic<int> failed = 0;
  std::vector<std::string> left;
  const auto saver = [&](int which) {
    for (int round = 0; round < MIXING_ROUNDS; ++round) {
      start.arrive_and_wait();
      if (DocumentSavePageFile(text_of(which, round).c_str(), names[which].c_str()) != 1) ++failed;
      start.arrive_and_wait();
      if (which == 0) left.push_back(read_file(page).value_or("unread"));
    }
  };
  std::thread other(saver, 1);
  saver(0);
  other.join();
  EXPECT_EQ(failed, 0);
  int mixed = 0;
  for (const auto& page_text : left) mixed += is_whole(page_text) ? 0 : 1;
  EXPECT_EQ(mixed, 0) << "of " << MIXING_ROUNDS << " rounds";
  EXPECT_EQ(std::filesystem::hard_link_count(page), 2U);
}

}  // namespace
}  // namespace zolt
