// Counts allocations by replacing `operator new`, in the loaded library too. Include it from one
// file of a benchmark.
#pragma once

#include <cstdlib>
#include <new>

namespace zolt::bench {

inline thread_local size_t THREAD_ALLOCATIONS = 0;

// The allocations that one call of `work` makes on the calling thread, after a call to warm up.
template <class Work>
double count_allocations(Work&& work) {
  work();
  const size_t before = THREAD_ALLOCATIONS;
  work();
  return static_cast<double>(THREAD_ALLOCATIONS - before);
}

}  // namespace zolt::bench

[[gnu::noinline]] void* operator new(size_t size) {
  ++zolt::bench::THREAD_ALLOCATIONS;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, size_t) noexcept { std::free(memory); }
