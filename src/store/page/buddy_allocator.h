#pragma once

#include "store/page/bitmap.h"

namespace zolt::store {

// Hands out the pages of one region in aligned blocks of 2^order. Block numbers may come from the
// file: an operation that they do not allow changes nothing and returns false.
class BuddyAllocator {
 public:
  // `len` free pages, in a region that may grow to `capacity`.
  BuddyAllocator(uint32_t len, uint32_t capacity);
  // None unless every page is in exactly one free or allocated block.
  static std::optional<BuddyAllocator> from_bytes(Bytes bytes, uint32_t capacity);
  std::string to_vec() { return serialize_state(*this); }

  static uint8_t max_order_for(uint32_t capacity);
  uint32_t len() const { return len_; }
  std::optional<uint8_t> highest_free_order() const;
  uint32_t trailing_free_pages() const;
  bool is_allocated(uint32_t block, uint8_t order) const {
    return contains(block, order) && allocated_[order].get(block);
  }
  bool same_allocations(const BuddyAllocator& other) const {
    return allocated_ == other.allocated_;
  }

  std::optional<uint32_t> alloc(uint8_t order);
  [[nodiscard]] bool record_alloc(uint32_t block, uint8_t order);
  // Gives the order of the free block that results from merging.
  [[nodiscard]] std::optional<uint8_t> free(uint32_t block, uint8_t order);
  // Only free pages can be cut off.
  [[nodiscard]] bool resize(uint32_t new_len);

  static size_t stored_size(uint32_t capacity);
  size_t stored_size() const { return stored_size(capacity_); }
  void code(auto& coder) {
    coder.constant(max_order_);
    coder.constant(len_);
    size_t end = 8 + 8 * free_.size();
    for (auto& bits : free_) coder.constant(end += BtreeBitmap::stored_size(bits.leaves().len()));
    for (auto& bits : allocated_) coder.constant(end += U64GroupedBitmap::stored_size(bits.len()));
    for (auto& bits : free_) bits.code(coder);
    for (auto& bits : allocated_) bits.code(coder);
  }

 private:
  bool contains(uint32_t block, uint8_t order) const {
    return order <= max_order_ && block < len_ >> order;
  }
  bool settle();
  std::optional<uint32_t> alloc_block(uint8_t order);
  uint8_t free_block(uint32_t block, uint8_t order);
  bool mark_taken(uint32_t block, uint8_t order);

  uint32_t capacity_;
  uint32_t len_ = 0;
  uint8_t max_order_;
  std::vector<BtreeBitmap> free_;  // by order; clear: free, and not part of a larger free block
  std::vector<U64GroupedBitmap> allocated_;  // by order; set: handed out at this order
};

}  // namespace zolt::store
