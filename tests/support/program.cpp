#include "support/program.h"

#include <thread>

#ifdef _WIN32
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#endif

#include "support/process_counts.h"

namespace zolt::test {

void start_program() {
#ifdef _WIN32
  // Windows' runtime would otherwise hold the output of a program whose output is a pipe until the
  // end.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::thread([] {}).join();
#endif
}

#ifdef _WIN32
namespace {

// Under Wine each thread is a thread of the system below, which Wine shows at Z:\proc\self\task.
// There a thread that has ended in Windows' view may still be ending, and the exit's end of it can
// crash Wine's own code; so the exit waits until both count the same threads, a second at most.
// On Windows the folder is not there.
void wait_for_ending_threads() {
  std::error_code error;
  const std::filesystem::path tasks = "Z:/proc/self/task";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto threads = std::distance(std::filesystem::directory_iterator(tasks, error),
                                       std::filesystem::directory_iterator());
    if (error || static_cast<size_t>(threads) <= running_threads()) return;
    std::this_thread::yield();
  }
}

}  // namespace

void end_program(int status) {
  std::fflush(nullptr);
  wait_for_ending_threads();
  std::_Exit(status);
}
#endif

}  // namespace zolt::test
