// A host may end at any moment of the library's work: by returning from main, by exit on another
// thread, by exit inside a callback on a thread of the library, or after unloading the library.
// Each kind of work is ended each way many times, each run a process of its own, and every run must
// end with status 0 and without a sanitizer's report.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "standin/grpc_server.h"
#include "support/temporary_home.h"

extern char** environ;

namespace zolt {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int RUNS = 40;
#elif defined(__SANITIZE_THREAD__)
constexpr int RUNS = 12;
#else
constexpr int RUNS = 100;
#endif

// Far above any run's time; a run that takes it hangs.
constexpr auto RUN_LIMIT = std::chrono::seconds(60);

struct Case {
  const char* kind;
  const char* ending;
};

std::string name_of(const testing::TestParamInfo<Case>& info) {
  return std::string(info.param.kind) + "_" + info.param.ending;
}

struct Outcome {
  int status;  // as waitpid gives it; -1 when the run was killed for taking too long
  std::string errors;
};

std::string read_all(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

Outcome run_host(const Case& ending, int delay_ms) {
  const bool unloads = std::string(ending.ending) == "unload";
  const std::string program = unloads ? ZOLT_LOADING_HOST : ZOLT_LINKED_HOST;
  const std::string errors = (test::home() / "host-errors.txt").string();
  const std::string delay = std::to_string(delay_ms);
  std::vector<char*> arguments{const_cast<char*>(program.c_str()), const_cast<char*>(ending.kind),
                               const_cast<char*>(ending.ending), const_cast<char*>(delay.c_str()),
                               nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t child = 0;
  const int spawned =
      posix_spawn(&child, program.c_str(), &actions, nullptr, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {-2, "posix_spawn failed"};

  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + RUN_LIMIT;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return {-1, read_all(errors)};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {status, read_all(errors)};
}

bool has_report(const std::string& errors) {
  for (const char* sign : {"Sanitizer", "runtime error:", "double free", "terminate called"}) {
    if (errors.find(sign) != std::string::npos) return true;
  }
  return false;
}

std::string describe(const Outcome& outcome) {
  std::string what;
  if (outcome.status == -1) {
    what = "hung";
  } else if (WIFSIGNALED(outcome.status)) {
    what = "signal " + std::to_string(WTERMSIG(outcome.status));
  } else {
    what = "status " + std::to_string(WEXITSTATUS(outcome.status));
  }
  // A sanitizer's report from its beginning, else the end of the output, where a crash shows.
  const size_t keep = 6000;
  const std::string& errors = outcome.errors;
  if (const size_t report = errors.find("=================="); report != std::string::npos) {
    return what + "\n" + errors.substr(report, keep);
  }
  return what + "\n" + (errors.size() > keep ? errors.substr(errors.size() - keep) : errors);
}

class Exits : public testing::TestWithParam<Case> {};

TEST_P(Exits, EveryRunEndsWithStatusZeroAndNoReport) {
  // For the kinds that connect: it answers as the zolt server would, and does not end with the
  // host.
  standin::GrpcServer server;
  // A signup's password hash takes a good part of a second, so its runs are fewer.
  const int runs = std::string(GetParam().kind) == "audit" ? RUNS / 4 : RUNS;
  int failures = 0;
  std::string first_failure;
  for (int run = 0; run < runs; ++run) {
    // From at once to a while into the work.
    const Outcome outcome = run_host(GetParam(), run % 12);
    const bool failed = outcome.status != 0 || has_report(outcome.errors);
    if (failed && failures++ == 0) first_failure = describe(outcome);
  }
  EXPECT_EQ(failures, 0) << failures << " of " << runs << " runs failed; the first:\n"
                         << first_failure;
}

std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (const char* kind : {"flow", "rest", "audit", "notification", "sync", "hsms", "logs"}) {
    for (const char* ending : {"return", "exit", "callback", "unload"})
      cases.push_back({kind, ending});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(, Exits, testing::ValuesIn(all_cases()), name_of);

}  // namespace
}  // namespace zolt
