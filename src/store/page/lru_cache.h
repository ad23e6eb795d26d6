#pragma once

#include <vector>

#include "store/page/page_buffer.h"

namespace zolt::store {

// Pages by file offset, evicted by second chance. It is one open-addressed array, so that a hit
// costs a single memory access beside the page's own. Concurrent `get`s are safe.
class LRUCache {
 public:
  struct Slot {
    uint64_t offset = 0;
    PageBuffer page;
  };

  PageBuffer get(uint64_t offset) const {
    if (count_ == 0) return {};
    const PageBuffer& page = slots_[position(offset)].page;
    if (page && !page.recently_used().load(std::memory_order_relaxed)) {
      page.recently_used().store(true, std::memory_order_relaxed);
    }
    return page;
  }

  // Both give the page that was there, if any.
  PageBuffer insert(uint64_t offset, PageBuffer page);
  PageBuffer remove(uint64_t offset);

  // Removes a page that was not used lately; with `spare_held`, only one that nobody else holds.
  std::optional<Slot> pop_oldest(bool spare_held);
  // Removes every page, in file order.
  std::vector<Slot> take_all();

 private:
  size_t home(uint64_t offset) const {
    return (offset * 0x9E3779B97F4A7C15U >> 32) & (slots_.size() - 1);
  }
  size_t after(size_t index) const { return (index + 1) & (slots_.size() - 1); }
  // Where `offset` is, or the empty slot where it would go.
  size_t position(uint64_t offset) const {
    size_t index = home(offset);
    while (slots_[index].page && slots_[index].offset != offset) index = after(index);
    return index;
  }

  std::vector<Slot> slots_;  // a power of two, at most half full
  size_t count_ = 0;
  size_t hand_ = 0;
};

}  // namespace zolt::store
