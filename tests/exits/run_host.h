// Runs one host process to its end, on either system.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zolt::test {

struct Outcome {
  bool started = true;
  bool hung = false;  // killed for taking longer than a run ever should
  // What ended it: on Linux a status as waitpid gives it, on Windows the process's exit code.
  int status = 0;
  std::string errors;  // what it wrote to its standard error
};

// Runs the host `program` (exit_host, exit_loading_host or exit_handler_host) with `arguments`, its
// standard output discarded and its standard error kept in `errors_file`, and waits for its end:
// for `limit`, or far longer than any run takes, after which it is killed as hung.
Outcome run_host(const std::string& program, const std::vector<std::string>& arguments,
                 const std::string& errors_file,
                 std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Whether the run ended with status 0.
bool ended_well(const Outcome& outcome);

// "hung", "signal 11", "status 3", "exit code 0xC0000005".
std::string how_it_ended(const Outcome& outcome);

}  // namespace zolt::test
