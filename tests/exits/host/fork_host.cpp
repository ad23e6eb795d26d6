// A host that forks while the library works, as hosts that fork workers or daemonise do. Its exit
// status is 0 when every child behaved as the library promises a forked child, and it writes on
// standard error what went wrong:
//
//   fork_host exit FORKS   threads log, one waits in InitZolt on a server that never answers,
//                          and the main thread forks FORKS children that call exit(0) at once:
//                          each must be gone well within the exit fence's own wait
//   fork_host save FOLDER  two threads save a page in FOLDER in a loop; five children save that
//                          page, each of which must succeed soon, and then idle children live
//                          for a while, during which none of the parent's saves may stall
//
// A child may only make async-signal-safe calls, since the parent's other threads are gone; of the
// library it calls only what the library promises a child: saving a page, and ending.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zoltiolib.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Set in a child right after the fork.
bool IN_CHILD = false;

}  // namespace

#if defined(__SANITIZE_THREAD__)
// The checker sleeps a second at every exit to catch races there; a child's end is timed here.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
  return "atexit_sleep_ms=0";
}

namespace {
// The race checker's runtime has locks of its own, its allocator's among them, which this
// compiler's version does not take across a fork: a child whose parent's thread held one then
// hangs in the checker as soon as it frees memory at its exit, whatever the library does. Under
// the checker a child's exit therefore ends here, after the library's handlers and its threads'
// releases (registered later, so run earlier) and before the shared objects' own.
void end_child_before_the_checker() {
  if (IN_CHILD) _exit(0);
}
}  // namespace
#endif
#if defined(__SANITIZE_ADDRESS__)
// A child's heap is its parent's, whose other threads, which held parts of it, are gone.
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
  return IN_CHILD ? 1 : 0;
}
#endif

namespace {

// A child that has not ended by then hangs.
constexpr auto HUNG = milliseconds(2000);
// Far above what a child's end takes, and below the 500 ms for which the exit fence waits for
// passes that are out.
constexpr auto SLOW_END = milliseconds(400);
// Far above what a save takes, and far below the 30 s for which a save waits for its turn.
constexpr auto SLOW_CHILD_SAVE = milliseconds(5000);
constexpr auto SLOW_PARENT_SAVE = milliseconds(1000);
// How long the idle children live.
constexpr auto IDLE = milliseconds(3000);

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// A host's log function takes a moment, so that the threads that log wait for each other's turn.
void on_log(const char*, const char*) {
  const auto until = Clock::now() + std::chrono::microseconds(20);
  while (Clock::now() < until) {
  }
}

// Host threads that call `work` until the process ends.
template <class Work>
void keep_calling(int threads, Work work) {
  for (int thread = 0; thread < threads; ++thread) {
    std::thread([thread, work] {
      for (int round = 0;; ++round) work(thread, round);
    }).detach();
  }
}

// Waits for `child` at most `limit`, and kills it then. Its status, and whether it was killed.
std::pair<int, bool> reap(pid_t child, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return {status, true};
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return {status, false};
}

// A server at the library's address that takes connections and never answers.
bool listen_silently() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(50000);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
         listen(listener, 64) == 0;
}

int forks_that_exit(int forks) {
  SetSysMessageCallback(on_log);
  NewLogger("forks", 1024, 10, 7);
  const std::string folder = std::string(std::getenv("HOME")) + "/fork-logs";
  NewLoggerWithPath("rows", folder.c_str());
  if (!listen_silently()) {
    std::fprintf(stderr, "fork_host: cannot listen at 127.0.0.1:50000\n");
    return 3;
  }
  std::atomic<bool> waiting = false;
  std::thread([&] {
    for (;;) {
      waiting = true;
      InitZolt("forks");
    }
  }).detach();
  keep_calling(4, [](int thread, int round) {
    const std::string line = "line " + std::to_string(round);
    if (thread == 0) WriteLog("rows", line.c_str());
    if (thread == 1) WriteLog("nobody", line.c_str());
    if (thread >= 2) WriteErrorLog("forks", line.c_str());
  });
  while (!waiting) std::this_thread::yield();
  // The main thread uses the library too, so that it has what the library keeps per thread.
  WriteErrorLog("forks", "forking");

  int failures = 0;
  for (int fork_count = 0; fork_count < forks; ++fork_count) {
    // At any moment of the work: from at once to a while into it.
    std::this_thread::sleep_for(milliseconds(fork_count % 7));
    const pid_t child = fork();
    if (child == 0) {
      IN_CHILD = true;
      std::exit(0);
    }
    if (child < 0) {
      std::fprintf(stderr, "fork_host: fork failed\n");
      return 3;
    }
    const auto forked = Clock::now();
    const auto [status, hung] = reap(child, HUNG);
    const long long took = ms_since(forked);
    if (hung) {
      std::fprintf(stderr, "fork_host: child %d hung at its exit\n", fork_count);
      ++failures;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "fork_host: child %d ended with status %d\n", fork_count, status);
      ++failures;
    } else if (took >= SLOW_END.count()) {
      std::fprintf(stderr, "fork_host: child %d took %lld ms to exit\n", fork_count, took);
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}

// What the parent's savers saw.
struct ParentSaves {
  std::atomic<bool> watching = false;  // while the idle children live
  std::atomic<long long> slowest_ms = 0;
  std::atomic<int> failed = 0;
  std::atomic<int> saves = 0;
};

int forks_that_save(const std::string& folder) {
  SetSysMessageCallback(on_log);
  const std::string page = folder + "/main.page";
  if (DocumentSavePageFile("first", page.c_str()) != 1) {
    std::fprintf(stderr, "fork_host: the first save failed\n");
    return 3;
  }
  static ParentSaves parent;
  keep_calling(2, [page](int thread, int round) {
    const std::string text = "parent " + std::to_string(thread) + " " + std::to_string(round);
    const auto start = Clock::now();
    const bool saved = DocumentSavePageFile(text.c_str(), page.c_str()) == 1;
    if (!parent.watching) return;
    const long long took = ms_since(start);
    long long slowest = parent.slowest_ms;
    while (took > slowest && !parent.slowest_ms.compare_exchange_weak(slowest, took)) {
    }
    ++parent.saves;
    if (!saved) ++parent.failed;
  });
  while (parent.saves == 0) {
    parent.watching = true;
    std::this_thread::yield();
  }
  parent.watching = false;

  int failures = 0;
  // Children that save the page while the parent saves it, each at another moment of a save.
  for (int child_count = 0; child_count < 5; ++child_count) {
    std::this_thread::sleep_for(std::chrono::microseconds(300 * child_count));
    const pid_t child = fork();
    if (child == 0) {
      IN_CHILD = true;
      const auto start = Clock::now();
      const bool saved = DocumentSavePageFile("child", page.c_str()) == 1;
      std::exit(!saved ? 1 : Clock::now() - start >= SLOW_CHILD_SAVE ? 2 : 0);
    }
    // Far beyond the child's own limit, so that a save that waits its whole turn shows as failed.
    const auto [status, hung] = reap(child, milliseconds(60000));
    if (hung || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "fork_host: child %d's save %s\n", child_count,
                   hung                       ? "hung"
                   : !WIFEXITED(status)       ? "crashed"
                   : WEXITSTATUS(status) == 1 ? "failed"
                                              : "took 5 s or more");
      ++failures;
    }
  }

  // Children that only live a while, forked at several moments of the parent's saves.
  parent.slowest_ms = 0;
  parent.failed = 0;
  parent.watching = true;
  std::vector<pid_t> idle;
  for (int child_count = 0; child_count < 4; ++child_count) {
    std::this_thread::sleep_for(std::chrono::microseconds(700 * child_count));
    const pid_t child = fork();
    if (child == 0) {
      IN_CHILD = true;
      // A sleep of the system's, which is async-signal-safe.
      const timespec wait{IDLE.count() / 1000, 0};
      nanosleep(&wait, nullptr);
      std::exit(0);
    }
    idle.push_back(child);
  }
  for (const pid_t child : idle) reap(child, milliseconds(60000));
  parent.watching = false;
  if (parent.failed > 0) {
    std::fprintf(stderr, "fork_host: %d of the parent's saves failed\n", parent.failed.load());
    ++failures;
  }
  if (parent.slowest_ms >= SLOW_PARENT_SAVE.count()) {
    std::fprintf(stderr, "fork_host: a save of the parent's took %lld ms\n",
                 parent.slowest_ms.load());
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fork_host exit FORKS | fork_host save FOLDER\n");
    return 2;
  }
#if defined(__SANITIZE_THREAD__)
  std::atexit(end_child_before_the_checker);
#endif
  const std::string what = argv[1];
  // The threads of the work are never joined; the process ends with them working.
  if (what == "exit") std::_Exit(forks_that_exit(std::atoi(argv[2])));
  if (what == "save") std::_Exit(forks_that_save(argv[2]));
  std::fprintf(stderr, "fork_host: no case %s\n", what.c_str());
  return 2;
}
