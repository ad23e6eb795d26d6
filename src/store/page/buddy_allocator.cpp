/*
 * Splits and merges aligned blocks of pages within one region. Taking a block splits the nearest
 * larger free one when none of its own order is left, and freeing joins a block with its buddy for
 * as long as that is free too. Free and handed-out blocks are kept in separate bitmaps per order,
 * and together they must cover each page below the length exactly once, which `settle` checks
 * after a load.
 */
#include "store/page/buddy_allocator.h"

#include <algorithm>

namespace zolt::store {
namespace {

// Cuts the pages [first, end) into the largest aligned blocks.
template <class Visit>
void for_each_block(uint32_t first, uint32_t end, Visit visit) {
  // The pages [5, 16) give page 5, then block 3 of order 1, then block 1 of order 3. An empty or
  // reversed range gives nothing, which `resize` relies on.
  while (first < end) {
    const auto order = static_cast<uint8_t>(
        std::min<int>(std::countr_zero(first), BuddyAllocator::max_order_for(end - first)));
    visit(first >> order, order);
    first += 1U << order;
  }
}

}  // namespace

uint8_t BuddyAllocator::max_order_for(uint32_t capacity) {
  return std::min(static_cast<uint8_t>(std::bit_width(capacity) - 1), MAX_PAGE_ORDER);
}

size_t BuddyAllocator::stored_size(uint32_t capacity) {
  size_t size = 8;
  for (uint8_t order = 0; order <= max_order_for(capacity); ++order) {
    const uint32_t blocks = capacity >> order;
    size += 8 + BtreeBitmap::stored_size(blocks) + U64GroupedBitmap::stored_size(blocks);
  }
  return size;
}

BuddyAllocator::BuddyAllocator(uint32_t len, uint32_t capacity)
    : capacity_(capacity), len_(len), max_order_(max_order_for(capacity)) {
  for (uint8_t order = 0; order <= max_order_; ++order) {
    // The bitmaps are sized by the capacity, so a later growth needs no new ones. They start with
    // no block free.
    free_.emplace_back(capacity >> order);
    allocated_.emplace_back(capacity >> order, false);
  }
  for_each_block(0, len, [&](uint32_t block, uint8_t order) { free_[order].clear(block); });
}

std::optional<BuddyAllocator> BuddyAllocator::from_bytes(Bytes bytes, uint32_t capacity) {
  if (bytes.size() != stored_size(capacity)) return std::nullopt;
  const auto len = load<uint32_t>(&bytes[4]);
  if (len == 0 || len > capacity) return std::nullopt;
  // The length is needed before the reader runs, because `code` compares the stored constants with
  // those of this object and loads just the bitmap words.
  BuddyAllocator allocator(len, capacity);
  StateReader reader{bytes};
  allocator.code(reader);
  if (!reader.sound || !allocator.settle()) return std::nullopt;
  return allocator;
}

bool BuddyAllocator::settle() {
  U64GroupedBitmap covered(len_, false);
  uint32_t covered_count = 0;
  for (uint8_t order = 0; order <= max_order_; ++order) {
    const auto cover = [&](uint32_t block) {
      if (!contains(block, order)) return false;
      for (uint32_t page = block << order; page < (block + 1) << order; ++page, ++covered_count) {
        if (covered.get(page)) return false;
        covered.assign(page, true);
      }
      return true;
    };
    // Here a set bit claims a block, so padding must be clear, the opposite of the free bitmaps.
    allocated_[order].pad(false);
    if (!free_[order].settle() || !free_[order].leaves().all_of(false, cover) ||
        !allocated_[order].all_of(true, cover)) {
      return false;
    }
  }
  // No page was covered twice, so an equal count means that none was left out.
  return covered_count == len_;
}

std::optional<uint8_t> BuddyAllocator::highest_free_order() const {
  for (uint8_t order = max_order_ + 1; order-- > 0;) {
    if (free_[order].find_first_unset()) return order;
  }
  return std::nullopt;
}

uint32_t BuddyAllocator::trailing_free_pages() const {
  uint32_t end = len_;
  // Looks for the free block that ends at `end`, from the smallest order up, then restarts from
  // that block's beginning. With length 12 and just block 2 of order 2 free, `end` goes from 12 to
  // 8 and the result is 4.
  for (uint8_t order = 0; end > 0 && order <= max_order_;) {
    const uint32_t block = (end - 1) >> order;
    if (free_[order].get(block)) {
      ++order;
    } else {
      end = block << std::exchange(order, 0);
    }
  }
  return len_ - end;
}

std::optional<uint32_t> BuddyAllocator::alloc_block(uint8_t order) {
  if (order > max_order_) return std::nullopt;
  if (const auto block = free_[order].find_first_unset()) {
    free_[order].set(*block);
    return block;
  }
  const auto larger = alloc_block(order + 1);
  if (!larger) return std::nullopt;
  // Block n splits into 2n and 2n + 1; the lower half is returned and the upper stays free. Taking
  // page 0 from a free block of four leaves page 1 and pages 2 to 3 free.
  free_[order].clear(2 * *larger + 1);
  return 2 * *larger;
}

std::optional<uint32_t> BuddyAllocator::alloc(uint8_t order) {
  const auto block = alloc_block(order);
  if (block) allocated_[order].assign(*block, true);
  return block;
}

uint8_t BuddyAllocator::free_block(uint32_t block, uint8_t order) {
  // Buddies differ in the lowest bit of their number. One beyond the capacity reads as not free,
  // so merging stops there.
  for (; order < max_order_ && !free_[order].get(block ^ 1); block /= 2, ++order) {
    free_[order].set(block ^ 1);
  }
  free_[order].clear(block);
  return order;
}

std::optional<uint8_t> BuddyAllocator::free(uint32_t block, uint8_t order) {
  if (!is_allocated(block, order)) return std::nullopt;
  allocated_[order].assign(block, false);
  return free_block(block, order);
}

bool BuddyAllocator::mark_taken(uint32_t block, uint8_t order) {
  if (order > max_order_) return false;
  if (!free_[order].get(block)) {
    free_[order].set(block);
    return true;
  }
  // The larger block is taken before anything is changed here, so a failure leaves all orders
  // untouched. Taking page 5 out of free pages 4 to 7 leaves page 4 and pages 6 to 7 free.
  if (!mark_taken(block / 2, order + 1)) return false;
  free_[order].clear(block ^ 1);
  return true;
}

bool BuddyAllocator::record_alloc(uint32_t block, uint8_t order) {
  if (!contains(block, order) || !mark_taken(block, order)) return false;
  allocated_[order].assign(block, true);
  return true;
}

bool BuddyAllocator::resize(uint32_t new_len) {
  if (new_len < len_ - trailing_free_pages()) return false;
  bool taken = true;
  // At most one of the two passes has work. Added pages merge with free neighbours, and a free
  // block that straddles a lower end is split, so its front part stays usable.
  for_each_block(len_, new_len, [&](uint32_t block, uint8_t order) { free_block(block, order); });
  for_each_block(new_len, len_,
                 [&](uint32_t block, uint8_t order) { taken &= mark_taken(block, order); });
  len_ = new_len;
  return taken;
}

}  // namespace zolt::store
