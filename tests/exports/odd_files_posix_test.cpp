// Odd things at each path that the library reads whole or appends to, through the exports. A call
// that blocks or ends the process must not take the test with it, so each case runs in a child
// process that reports by its exit status, and the test waits for it a bounded time.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include <gmock/gmock.h>

#include "base/clock.h"
#include "platform/file.h"
#include "standin/server.h"
#include "support/files.h"
#include "support/host_log.h"
#include "support/host_status.h"
#include "support/temporary_home.h"

namespace zolt {
namespace {

using namespace std::chrono_literals;

// The exit statuses of a child.
constexpr int AS_EXPECTED = 0;
constexpr int NOT_AS_EXPECTED = 1;
constexpr int CANNOT_BE_MADE = 77;

// Longer than any wait inside a child, so that a child that waits in vain still reports.
constexpr auto CHILD_PATIENCE = 2 * test::PATIENCE;

struct Ending {
  bool in_time;
  int status;  // as waitpid gives it
};

// Runs `body` in a child process and waits up to `limit` for it to end; kills it after that. The
// test process has no threads of the library yet, since CTest runs each case in a process of its
// own, so the child starts from a clean state.
Ending run_in_child(const std::function<int()>& body, std::chrono::milliseconds limit) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int code = body();
    std::fflush(nullptr);
    _exit(code);  // the library's threads are never torn down
  }
  const int ending = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  pollfd wait{ending, POLLIN, 0};
  const bool in_time = poll(&wait, 1, static_cast<int>(limit.count())) == 1;
  if (!in_time) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(ending);
  return {in_time, status};
}

// Fails unless the child ended in time of itself with AS_EXPECTED; skips when it could not make
// its odd thing.
void expect_sound_ending(const Ending& ending) {
  ASSERT_TRUE(ending.in_time) << "the call blocked";
  ASSERT_FALSE(WIFSIGNALED(ending.status))
      << "the process ended by signal " << WTERMSIG(ending.status);
  ASSERT_TRUE(WIFEXITED(ending.status));
  if (WEXITSTATUS(ending.status) == CANNOT_BE_MADE) GTEST_SKIP() << "mknod is refused here";
  EXPECT_EQ(WEXITSTATUS(ending.status), AS_EXPECTED) << "see the child's lines above";
}

int refuse(const std::string& why) {
  std::fprintf(stderr, "child: %s\n", why.c_str());
  return NOT_AS_EXPECTED;
}

enum class Thing {
  Fifo,
  Device,  // a character device that never ends, as /dev/zero
  LinkToFile,
  LinkToNothing,
  LinkToDevice,
  LinkToFifo,
  SparseHuge,  // 64 GiB of nothing
};

// Makes `thing` at `path`, beside a regular file `path`.target with `content` for the links.
// False when the system refuses to make it.
bool make(Thing thing, const Path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  const Path target = Path(path) += ".target";
  const Path fifo = Path(path) += ".fifo";
  const Path device = Path(path) += ".device";
  const auto make_device = [](const Path& at) {
    return mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
  };
  switch (thing) {
    case Thing::Fifo: return mkfifo(path.c_str(), 0666) == 0;
    case Thing::Device: return make_device(path);
    case Thing::LinkToFile:
      return platform::write_file(target, content) && symlink(target.c_str(), path.c_str()) == 0;
    case Thing::LinkToNothing: return symlink(target.c_str(), path.c_str()) == 0;
    case Thing::LinkToDevice:
      return make_device(device) && symlink(device.c_str(), path.c_str()) == 0;
    case Thing::LinkToFifo:
      return mkfifo(fifo.c_str(), 0666) == 0 && symlink(fifo.c_str(), path.c_str()) == 0;
    case Thing::SparseHuge: {
      const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const bool made = file >= 0 && ftruncate(file, off_t{64} << 30) == 0;
      if (file >= 0) close(file);
      return made;
    }
  }
  return false;
}

std::string hour_of(int64_t unix_ms) { return LocalTime(unix_ms).format("%Y-%m-%d-%H"); }

Path project_folder() { return zolt_folder(test::home()) / "DB" / "P"; }

bool logged(std::string_view part) {
  const auto lines = test::LOG_LINES->items();
  return std::ranges::any_of(lines, [&](const std::string& line) { return contains(line, part); });
}

// Each of these runs in the child, makes the odd thing and calls the exports.

int page_list(Thing thing) {
  if (!make(thing, project_folder() / "P.tables", "L1/Recipe\n")) return CANNOT_BE_MADE;
  test::capture_log();
  const int32_t found = IsPageExistsFromDB("P", "L1/Recipe");
  if (thing == Thing::LinkToFile) return found == 1 ? AS_EXPECTED : refuse("the linked list");
  if (found != 0) return refuse("found in an odd list");
  if (!logged("[PageExistsFromDB] Cannot read ")) return refuse("no warning");
  return AS_EXPECTED;
}

int audit_key(Thing thing) {
  if (!make(thing, project_folder() / "audit.key", std::string(32, 'k'))) return CANNOT_BE_MADE;
  const standin::Server server;  // without one the start would try to connect for a while
  test::capture_log();
  if (InitZolt("P") != 0) return refuse("InitZolt failed");
  // A huge key file is as good as one of 32 bytes: only its start is read.
  const bool refused = thing != Thing::LinkToFile && thing != Thing::SparseHuge;
  if (refused && !logged("Failed to read audit.key") && thing != Thing::LinkToNothing) {
    return refuse("no line for the key");
  }
  if (!refused && logged("audit.key")) return refuse("a sound key was refused");
  return AS_EXPECTED;
}

// The application log and a path logger append; a huge file there is just a file.
int application_log(Thing thing) {
  const Path folder = zolt_folder(test::home()) / "logs" / "app" / "P";
  const int64_t now = now_ms();
  for (const int64_t at : {now, now + 3'600'000}) {
    const Path file = folder / ("app.log." + hour_of(at));
    if (!make(thing, file, "")) return CANNOT_BE_MADE;
  }
  const standin::Server server;
  if (InitZolt("P") != 0) return refuse("InitZolt failed");
  if (thing != Thing::LinkToFile) return AS_EXPECTED;
  const Path target = folder / ("app.log." + hour_of(now) + ".target");
  const bool written =
      test::eventually([&] { return !platform::read_file(target).value_or("").empty(); });
  return written ? AS_EXPECTED : refuse("nothing reached the linked log");
}

// A path logger that cannot append to what lies there says so once, not for every line.
int path_logger(Thing thing) {
  const Path folder = test::home() / "lines";
  const int64_t now = now_ms();
  for (const int64_t at : {now, now + 3'600'000}) {
    if (!make(thing, folder / (hour_of(at) + ".L.log"), "")) return CANNOT_BE_MADE;
  }
  if (NewLoggerWithPath("L", platform::to_text(folder).c_str()) != 0) return refuse("no logger");
  test::capture_log();
  WriteLog("L", "one line");
  WriteLog("L", "another line");
  const auto failures = std::ranges::count_if(test::LOG_LINES->items(), [](const auto& line) {
    return line.starts_with("ERROR Failed to write to log file '") && contains(line, "of logger L");
  });
  const bool regular =
      thing == Thing::LinkToFile || thing == Thing::LinkToNothing || thing == Thing::SparseHuge;
  if (failures != (regular ? 0 : 1)) return refuse(std::to_string(failures) + " failure lines");
  if (thing != Thing::LinkToFile) return AS_EXPECTED;
  const Path target = folder / (hour_of(now) + ".L.log.target");
  const std::string lines = platform::read_file(target).value_or("");
  return contains(lines, ",INFO,one line\n") ? AS_EXPECTED : refuse("the line is not in the file");
}

// The project database is no whole-file read; a file there is opened as a store.
int project_database(Thing thing) {
  if (!make(thing, project_folder() / "P.db", "")) return CANNOT_BE_MADE;
  const int32_t pushed = PushMessage("P", "L1", "Speed", "U4");
  const bool sound = thing == Thing::LinkToFile || thing == Thing::LinkToNothing;
  if (pushed != (sound ? 1 : -6)) return refuse("push gave " + std::to_string(pushed));
  return AS_EXPECTED;
}

GetMemoryRegionsResponse one_region() {
  GetMemoryRegionsResponse answer;
  answer.set_success(true);
  MemoryRegionInfo& region = *answer.add_regions();
  region.set_key("Line1.Speed");
  region.set_length(4);
  region.set_datatype(11);
  return answer;
}

int project_env(Thing thing) {
  const Path file = zolt_folder(test::home()) / "env" / "P" / "project.env";
  if (!make(thing, file, "ZOLTIOLIB_PORT=50011\n")) return CANNOT_BE_MADE;
  standin::Server server;
  server.grpc.answer(standin::Method::GetMemoryRegions, standin::Reply::of(one_region()));
  test::capture_log();
  test::capture_statuses();
  if (InitZolt("P") != 0 || Execute("P", "") != 1) return refuse("no synchronisation");
  if (!test::STATUSES->wait_for("Synchronized")) return refuse("the synchronisation never ended");
  if (thing == Thing::LinkToFile) {
    return logged("port: 50011") ? AS_EXPECTED : refuse("the linked file was not read");
  }
  if (thing != Thing::LinkToNothing && !logged("Cannot read env file ")) return refuse("no line");
  return AS_EXPECTED;
}

class OddFiles : public testing::TestWithParam<Thing> {};

TEST_P(OddFiles, AtThePageListAreUnreadable) {
  expect_sound_ending(run_in_child([] { return page_list(GetParam()); }, CHILD_PATIENCE));
}

TEST_P(OddFiles, AtTheAuditKeyAreUnreadable) {
  expect_sound_ending(run_in_child([] { return audit_key(GetParam()); }, CHILD_PATIENCE));
}

TEST_P(OddFiles, AtTheApplicationLogAreLeftAlone) {
  if (GetParam() == Thing::SparseHuge) GTEST_SKIP() << "appending to a huge file is sound";
  expect_sound_ending(run_in_child([] { return application_log(GetParam()); }, CHILD_PATIENCE));
}

TEST_P(OddFiles, AtAPathLoggersFileAreLeftAlone) {
  if (GetParam() == Thing::SparseHuge) GTEST_SKIP() << "appending to a huge file is sound";
  expect_sound_ending(run_in_child([] { return path_logger(GetParam()); }, CHILD_PATIENCE));
}

TEST_P(OddFiles, AtTheProjectDatabaseAreRefused) {
  if (GetParam() == Thing::SparseHuge) GTEST_SKIP() << "a huge store is the store's own matter";
  expect_sound_ending(run_in_child([] { return project_database(GetParam()); }, CHILD_PATIENCE));
}

TEST_P(OddFiles, AtProjectEnvLeaveTheSynchronisationToEnd) {
  expect_sound_ending(run_in_child([] { return project_env(GetParam()); }, CHILD_PATIENCE));
}

std::string name_of(const testing::TestParamInfo<Thing>& info) {
  constexpr const char* NAMES[] = {"Fifo",         "Device",     "LinkToFile", "LinkToNothing",
                                   "LinkToDevice", "LinkToFifo", "SparseHuge"};
  return NAMES[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Kinds, OddFiles,
                         testing::Values(Thing::Fifo, Thing::Device, Thing::LinkToFile,
                                         Thing::LinkToNothing, Thing::LinkToDevice,
                                         Thing::LinkToFifo, Thing::SparseHuge),
                         name_of);

// The document's size is asked of the file that was opened, so a FIFO that takes the place of the
// document at any moment is never opened as one.
TEST(OddDocuments, AFifoSwappedInIsNeverWaitedOn) {
  const auto swapping = [] {
    const Path folder = test::home() / "documents";
    std::filesystem::create_directories(folder);
    const Path document = folder / "table.csv";
    const Path file = folder / "file";
    const Path fifo = folder / "fifo";
    if (!platform::write_file(file, "Name,Type\nPump_1,Centrifugal\n")) return refuse("no file");
    if (mkfifo(fifo.c_str(), 0666) != 0) return refuse("no FIFO");
    std::filesystem::copy_file(file, document);
    std::atomic<bool> done{false};
    // Puts the FIFO and a copy of the file in the document's place by turns.
    std::thread swapper([&] {
      for (bool to_fifo = true; !done; to_fifo = !to_fifo) {
        if (to_fifo) {
          link(fifo.c_str(), (Path(folder) / "next").c_str());
        } else {
          std::error_code ignored;
          std::filesystem::copy_file(file, folder / "next", ignored);
        }
        rename((Path(folder) / "next").c_str(), document.c_str());
      }
    });
    const std::string path = platform::to_text(document);
    for (const auto until = std::chrono::steady_clock::now() + 3s;
         std::chrono::steady_clock::now() < until;) {
      int32_t out = 0;
      DocumentCatchTable(path.c_str(), "Name,Type", 0, &out);
      if (out != 1 && out != -304) return refuse("code " + std::to_string(out));
    }
    done = true;
    swapper.join();
    return AS_EXPECTED;
  };
  expect_sound_ending(run_in_child(swapping, CHILD_PATIENCE));
}

}  // namespace
}  // namespace zolt
