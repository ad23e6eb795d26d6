// The order of a hand-over of objects between threads, made visible to the race checker.
#pragma once

#include <atomic>
#include <cstdint>

namespace zolt {

// gRPC's completion queue hands an operation's tag from the thread that started the operation to
// the one that takes it out, and orders the two with locks and atomics of its own. Those are in
// uninstrumented code, so the race checker sees the taker touch an object that another thread
// made, unordered. A `Handover` states the same order in code that it sees.
//
// What a thread wrote before `give` is visible to a thread that calls `take` after it has received
// something that was handed over after that `give`. Every change is an increment, so any later
// value still carries the order of an earlier `give`.
class Handover {
 public:
  void give() noexcept { count_.fetch_add(1, std::memory_order_release); }
  void take() const noexcept { static_cast<void>(count_.load(std::memory_order_acquire)); }

 private:
  std::atomic<uint64_t> count_ = 0;
};

}  // namespace zolt
