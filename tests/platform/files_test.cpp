/*
 * Exercises the whole-file calls, the File handle and PositionalFile on real files below
 * test::home(). A handle comes back in a result that may hold an error instead, so the tests
 * assert success before they use it. Two tests use threads: one gives each thread its own append
 * handle on one path, the other shares a single PositionalFile between them. The lock test depends
 * on handle lifetimes, as its blocks decide when a lock is given up.
 */
#include <gmock/gmock.h>

#include <array>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/positional_file.h"
#include "support/temporary_home.h"

namespace zolt::platform {
namespace {

// Letters of three scripts and one beyond the basic plane, as a user's name may have them.
constexpr std::string_view FOREIGN = "Zo\xC3\xAB \xD0\x96\xE6\x97\xA5\xF0\x9F\x99\x82";

// The name is used twice, so it stands both as a parent and as a last part. Nothing is created
// here; a test that writes below it must call create_folders first.
Path foreign_folder() { return test::home() / to_path(FOREIGN) / to_path(FOREIGN); }

// The second text holds a separator, which must come back as "/" even where the system's own
// separator is another.
TEST(Paths, TextsOutsideAsciiComeBackAsTheyWent) {
  EXPECT_EQ(to_text(to_path(FOREIGN)), FOREIGN);
  EXPECT_EQ(to_text(to_path(std::string(FOREIGN) + "/a")), std::string(FOREIGN) + "/a");
}

// A whole-file read is refused past its bound, which both the size and what the read gives count
// against, while a read of a file's start takes what there is.
TEST(Files, WholeReadsStayWithinTheirBound) {
  // Ten bytes put the bound to the test from both sides: 10 still passes and 9 is refused, so the
  // bound itself is allowed.
  const Path file = test::home() / "ten.txt";
  ASSERT_TRUE(write_file(file, "0123456789"));
  EXPECT_EQ(read_file(file, 10).value(), "0123456789");
  const auto refused = read_file(file, 9);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FileRefusal::too_large);
  EXPECT_EQ(os_error_text(refused.error()), "the file is too large");
  EXPECT_EQ(read_file_start(file, 4).value(), "0123");
  EXPECT_EQ(read_file_start(file, 32).value(), "0123456789");
  EXPECT_EQ(read_file_start(file, 0).value(), "");
  ASSERT_TRUE(write_file(test::home() / "empty", ""));
  // Zero bytes do not exceed a bound of 0, so an empty file is read and not refused.
  EXPECT_EQ(read_file(test::home() / "empty", 0).value(), "");
  EXPECT_FALSE(read_file(test::home(), 10)) << "a folder";
}

TEST(Files, LiveInFoldersWithForeignNames) {
  const Path folder = foreign_folder();
  ASSERT_TRUE(create_folders(folder));
  ASSERT_TRUE(create_folders(folder)) << "an existing folder is no failure";
  EXPECT_TRUE(path_exists(folder));

  const Path file = folder / to_path(std::string(FOREIGN) + ".txt");
  ASSERT_TRUE(write_file(file, FOREIGN));
  EXPECT_EQ(read_file(file).value(), FOREIGN);
  // The folder's listing gives back the same name.
  const auto entry = std::filesystem::directory_iterator(folder)->path().filename();
  EXPECT_EQ(to_text(entry), std::string(FOREIGN) + ".txt");
}

TEST(Files, ModesReplaceAppendAndRefuse) {
  const Path file = test::home() / "modes.txt";
  ASSERT_TRUE(write_file(file, "first line that is long\n"));
  // The second text is shorter than the first, so a write that did not cut the file would leave
  // the tail of the long line behind.
  ASSERT_TRUE(write_file(file, "short\n"));
  EXPECT_EQ(read_file(file).value(), "short\n");
  ASSERT_TRUE(write_file(file, "more\n", File::Mode::Append));
  EXPECT_EQ(read_file(file).value(), "short\nmore\n");

  // CreatePrivate only makes new files: it must fail on a name that is taken and leave replacing
  // to the other modes.
  EXPECT_FALSE(write_file(file, "x", File::Mode::CreatePrivate)) << "it exists";
  const Path secret = test::home() / "secret.key";
  ASSERT_TRUE(write_file(secret, "key", File::Mode::CreatePrivate));
  EXPECT_EQ(read_file(secret).value(), "key");

  EXPECT_FALSE(read_file(test::home() / "missing.txt"));
  // The length of 3 keeps the NUL inside the string. A name cut at the NUL would be "a", and
  // Replace would then create or empty the wrong file.
  EXPECT_FALSE(File::open(test::home() / std::string("a\0b", 3), File::Mode::Replace));
}

// Each thread opens the path for itself, so no lock or position is shared between the writers in
// this test. What keeps the lines whole is that each write lands at the file's end in one piece.
TEST(Files, AppendsOfManyThreadsStayWhole) {
  const Path file = test::home() / "appended.txt";
  const std::string line(200, 'a');
  std::vector<std::thread> writers;
  for (int writer = 0; writer < 8; ++writer) {
    // The threads use `file` and `line` by reference, so both must outlive the joins below. A
    // failed ASSERT leaves only the lambda of its thread, not the test.
    writers.emplace_back([&] {
      auto opened = File::open(file, File::Mode::Append);
      ASSERT_TRUE(opened);
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(opened->write(line + "\n"));
    });
  }
  for (auto& writer : writers) writer.join();
  const std::string written = read_file(file).value();
  // A line is 200 letters and a newline, so 8 threads with 100 lines each give 8 * 100 * 201 =
  // 160800 bytes. A smaller size means that one append overwrote another.
  ASSERT_EQ(written.size(), 8 * 100 * (line.size() + 1));
  // All lines are alike, so a torn write shows as a newline that is not at the end of a 201-byte
  // step.
  for (size_t at = 0; at < written.size(); at += line.size() + 1) {
    ASSERT_EQ(written.substr(at, line.size() + 1), line + "\n") << at;
  }
}

TEST(Files, SeekMovesTheNextRead) {
  const Path file = test::home() / "seek.txt";
  ASSERT_TRUE(write_file(file, "0123456789"));
  auto opened = File::open(file, File::Mode::Read);
  ASSERT_TRUE(opened);
  std::array<char, 4> buffer{};
  // From offset 6, four bytes are left, just enough to fill the buffer. The read after it finds
  // nothing and gives 0, which is a success.
  ASSERT_TRUE(opened->seek(6));
  EXPECT_EQ(opened->read(buffer.data(), buffer.size()).value(), 4U);
  EXPECT_EQ(std::string_view(buffer.data(), 4), "6789");
  EXPECT_EQ(opened->read(buffer.data(), buffer.size()).value(), 0U) << "the end";
  // Having met the end does not stick to the handle: a seek back makes it readable again.
  ASSERT_TRUE(opened->seek(0));
  EXPECT_EQ(opened->read(buffer.data(), 2).value(), 2U);
  EXPECT_EQ(std::string_view(buffer.data(), 2), "01");
}

TEST(PositionalFile, ReadsAndWritesAtOffsetsAndResizes) {
  const Path path = foreign_folder() / "store.db";
  ASSERT_TRUE(create_folders(foreign_folder()));
  auto file = PositionalFile::open(path);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->size().value(), 0U);

  // Writing beyond the end of the empty file grows it to 4096 + 4 = 4100 bytes.
  ASSERT_EQ(file->write_at(4096, "page").value(), 4U);
  EXPECT_EQ(file->size().value(), 4100U);
  std::array<char, 8> buffer{};
  EXPECT_EQ(file->read_at(4096, buffer).value(), 4U) << "short at the end";
  EXPECT_EQ(std::string_view(buffer.data(), 4), "page");
  // An offset at the end or far past it gives a count of 0, not an error, and so does an empty
  // buffer.
  EXPECT_EQ(file->read_at(4100, buffer).value(), 0U);
  EXPECT_EQ(file->read_at(1 << 20, buffer).value(), 0U);
  EXPECT_EQ(file->read_at(0, std::span<char>()).value(), 0U);

  ASSERT_TRUE(file->resize(8192));
  EXPECT_EQ(file->size().value(), 8192U);
  // The buffer is filled with another letter first, so the zeros checked below must have come from
  // the file. Bytes 8000 to 8007 lie in the part that resize added after 4100.
  buffer.fill('x');
  ASSERT_EQ(file->read_at(8000, buffer).value(), 8U);
  EXPECT_EQ(std::string_view(buffer.data(), 8), std::string(8, '\0')) << "grown with zeros";
  // Cutting at 4098 leaves two of the four bytes written at 4096.
  ASSERT_TRUE(file->resize(4098));
  EXPECT_EQ(file->read_at(4096, buffer).value(), 2U);
  EXPECT_EQ(std::string_view(buffer.data(), 2), "pa");
  EXPECT_TRUE(file->sync());
}

// All threads share one handle without a lock. If the calls moved a common file position, a write
// could land in another thread's page.
TEST(PositionalFile, ThreadsWriteAndReadTheirOwnPages) {
  auto file = PositionalFile::open(test::home() / "pages.db");
  ASSERT_TRUE(file);
  constexpr size_t PAGE = 4096;
  std::vector<std::thread> threads;
  for (size_t page = 0; page < 8; ++page) {
    // `page` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, page] {
      const std::string bytes(PAGE, static_cast<char>('a' + page));
      std::string back(PAGE, '\0');
      for (int round = 0; round < 50; ++round) {
        ASSERT_EQ(file->write_at(page * PAGE, bytes).value(), PAGE);
        ASSERT_EQ(file->read_at(page * PAGE, back).value(), PAGE);
        ASSERT_EQ(back, bytes);
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

TEST(PositionalFile, LockRefusesEverySecondHandleUntilReleased) {
  const Path path = test::home() / "locked.db";
  auto first = PositionalFile::open(path);
  ASSERT_TRUE(first);
  // The result has two layers: an error if locking itself fails, and otherwise a bool that says
  // whether the lock was taken. A lock held elsewhere is therefore false, not an error.
  ASSERT_TRUE(first->try_lock().value());
  {
    auto second = PositionalFile::open(path);
    ASSERT_TRUE(second) << "opening is shared; only the lock is not";
    EXPECT_FALSE(second->try_lock().value());
    // The first handle keeps working meanwhile.
    EXPECT_EQ(first->write_at(0, "ok").value(), 2U);
  }
  {
    // The lock goes with the move and ends with `moved` at the end of this block; `first` is not
    // used again. The refusal below also shows that closing `second` did not release the lock.
    auto moved = std::move(*first);
    EXPECT_FALSE(PositionalFile::open(path)->try_lock().value()) << "the moved handle holds it";
  }
  auto third = PositionalFile::open(path);
  EXPECT_TRUE(third->try_lock().value()) << "released with the handle";
}

TEST(PositionalFile, RefusesAPathWithNul) {
  EXPECT_FALSE(PositionalFile::open(test::home() / std::string("a\0b", 3)));
}

}  // namespace
}  // namespace zolt::platform
