/*
 * Spawns a host process, polls it until it ends or its deadline passes, and hands back its raw
 * wait status with whatever it wrote to its standard error. The child's output goes to /dev/null
 * and its errors to a file, which is read only once the child has been reaped. The two functions
 * at the end only interpret the resulting Outcome.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "run_host.h"

extern char** environ;

namespace zolt::test {
namespace {

// Far above any run's time; a run that takes it hangs.
constexpr auto RUN_LIMIT = std::chrono::seconds(60);

std::string read_all(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

Outcome run_host(const std::string& program, const std::vector<std::string>& arguments,
                 const std::string& errors_file, std::optional<std::chrono::milliseconds> limit) {
  // The casts are needed because posix_spawn takes mutable pointers. They point into `program` and
  // `arguments`, and the list must end with a null.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {false, false, 0, "posix_spawn failed"};

  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(RUN_LIMIT);
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      // Reaps the killed child, so that no zombie stays behind.
      waitpid(child, &status, 0);
      return {true, true, status, read_all(errors_file)};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {true, false, status, read_all(errors_file)};
}

// A spawn that failed also carries status 0, so the status alone would not do.
bool ended_well(const Outcome& outcome) {
  return outcome.started && !outcome.hung && outcome.status == 0;
}

// The order matters: a killed hung run would otherwise read "signal 9", and one that never started
// "status 0".
std::string how_it_ended(const Outcome& outcome) {
  if (outcome.hung) return "hung";
  if (!outcome.started) return "not started";
  if (WIFSIGNALED(outcome.status)) return "signal " + std::to_string(WTERMSIG(outcome.status));
  return "status " + std::to_string(WEXITSTATUS(outcome.status));
}

}  // namespace zolt::test
