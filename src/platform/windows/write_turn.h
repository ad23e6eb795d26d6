// The turns that writes to one file take.
#pragma once

#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "platform/windows/wide.h"

namespace zolt::platform {

// Wine finds the end of a file and writes there in two steps, so two handles that append to one
// file at once would lose lines: the writes to one file take turns. Each file has its own turn,
// found by its volume and index, so that a write that stalls (a file on a share that is gone)
// holds up no other file. A handle without an identity on a volume, such as a pipe's, takes no
// turn. Held from construction to destruction; safe from any thread.
class WriteTurn {
 public:
  explicit WriteTurn(HANDLE file);
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;
  ~WriteTurn();

 private:
  using Key = std::tuple<DWORD, DWORD, DWORD>;
  struct Entry {
    std::mutex turn;
    int writers = 0;  // waiting or writing; the entry goes with the last
  };
  struct Files {
    std::mutex registry;
    std::map<Key, Entry> turns;
  };
  // Made on first use and never destroyed.
  static Files& files();

  std::pair<const Key, Entry>* entry_ = nullptr;
};

}  // namespace zolt::platform
