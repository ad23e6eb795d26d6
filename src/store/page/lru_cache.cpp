/*
 * Fills, empties and evicts from the table that `get` searches. Growth keeps empty slots, so that
 * a search ends; removal closes gaps, so that it does not end too early. The eviction hand walks
 * the same array and clears the marks that `get` sets.
 */
#include "store/page/lru_cache.h"

#include <algorithm>

namespace zolt::store {

PageBuffer LRUCache::insert(uint64_t offset, PageBuffer page) {
  if (2 * (count_ + 1) > slots_.size()) {
    // Entries are placed anew because `home` depends on the table size. The fifth page makes 10 >
    // 8, so 8 slots become 16.
    auto old = std::exchange(slots_, std::vector<Slot>(std::max<size_t>(8, 2 * slots_.size())));
    for (Slot& slot : old) {
      if (slot.page) slots_[position(slot.offset)] = std::move(slot);
    }
  }
  Slot& slot = slots_[position(offset)];
  if (!slot.page) ++count_;
  slot.offset = offset;
  return std::exchange(slot.page, std::move(page));
}

PageBuffer LRUCache::remove(uint64_t offset) {
  if (count_ == 0) return {};
  size_t hole = position(offset);
  PageBuffer removed = std::move(slots_[hole].page);
  if (!removed) return {};
  --count_;
  // Pull back every later entry whose search would otherwise stop at the hole.
  const size_t mask = slots_.size() - 1;
  for (size_t index = after(hole); slots_[index].page; index = after(index)) {
    // An entry may move back only if its home is not past the hole. With 8 slots and the hole at
    // 7, an entry at 1 moves if its home is 7 (2 >= 2), but stays if it is 0 (1 < 2).
    if (((index - home(slots_[index].offset)) & mask) >= ((index - hole) & mask)) {
      slots_[hole] = std::move(slots_[index]);
      hole = index;
    }
  }
  return removed;
}

std::optional<LRUCache::Slot> LRUCache::pop_oldest(bool spare_held) {
  // An odd stride reaches every slot; a long one keeps the holes evenly spread.
  const size_t stride = slots_.size() * 618 / 1000 | 1;
  // Two rounds, since the first may do no more than clear the marks.
  for (size_t step = 0; count_ > 0 && step < 2 * slots_.size(); ++step) {
    hand_ = (hand_ + stride) & (slots_.size() - 1);
    const auto& [offset, page] = slots_[hand_];
    if (!page || (spare_held && page.held_elsewhere())) continue;
    if (page.recently_used().exchange(false, std::memory_order_relaxed)) continue;
    // Braces evaluate left to right, so `offset` is copied before `remove` can refill the slot it
    // refers to.
    return Slot{offset, remove(offset)};
  }
  return std::nullopt;
}

std::vector<LRUCache::Slot> LRUCache::take_all() {
  auto pages = std::exchange(slots_, {});
  count_ = 0;
  std::erase_if(pages, [](const Slot& slot) { return !slot.page; });
  std::ranges::sort(pages, {}, &Slot::offset);
  return pages;
}

}  // namespace zolt::store
