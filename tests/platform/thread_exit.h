// A thread-local object whose destructor reads its own heap text when its thread ends.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace zolt::test {

struct Ended {
  std::mutex mutex;
  std::vector<std::string> texts;  // one per thread whose witness was destroyed
};
// Never destroyed: threads may end while the process exits.
inline Ended& ENDED = *new Ended;

struct Witness {
  std::string text;
  ~Witness() {
    const std::lock_guard lock(ENDED.mutex);
    ENDED.texts.push_back(text);
  }
};

// Makes the calling thread's witness, which then ends with the thread.
inline void witness(const std::string& text) {
  thread_local Witness own;
  own.text = text;
}

inline size_t ended_count() {
  const std::lock_guard lock(ENDED.mutex);
  return ENDED.texts.size();
}

}  // namespace zolt::test
