// What a thread of this process is doing, as Linux tells it.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace zolt::test {

// Whether the thread `id` sleeps, as one that waits for a lock does.
inline bool sleeps(pid_t id) {
  std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t end_of_name = line.rfind(") ");
  return end_of_name != std::string::npos && line.compare(end_of_name + 2, 1, "S") == 0;
}

}  // namespace zolt::test
