/*
 * Counts threads by comparing `name` with each `comm` under /proc/self/task.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include "threads.h"

namespace zolt::test {

size_t threads_named(std::string_view name) {
  size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    // For a thread that has just ended, this leaves `comm` empty.
    std::getline(std::ifstream(task.path() / "comm"), comm);
    count += comm == name;
  }
  return count;
}

}  // namespace zolt::test
