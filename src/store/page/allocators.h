// The allocation state of the whole file. Only the writer uses it.
#pragma once

#include "store/error.h"
#include "store/page/buddy_allocator.h"
#include "store/page/layout.h"

namespace zolt::store {

// For each order, the regions that may have a free block of it. Only a hint.
class RegionTracker {
 public:
  static constexpr uint32_t INITIAL_CAPACITY = 1000;

  explicit RegionTracker(uint32_t capacity) : orders_(MAX_PAGE_ORDER + 1, BtreeBitmap(capacity)) {}
  // Bytes after the tracker's own are ignored.
  static std::optional<RegionTracker> from_bytes(Bytes bytes);
  std::string to_vec() { return serialize_state(*this); }

  uint32_t capacity() const { return orders_[0].leaves().len(); }
  std::optional<uint32_t> find_free(uint8_t order) const {
    return orders_[order].find_first_unset();
  }
  void mark_free(uint8_t order, uint32_t region);  // and every lower order
  void mark_full(uint8_t order, uint32_t region);  // and every higher order

  size_t stored_size() const { return 8 + orders_.size() * BtreeBitmap::stored_size(capacity()); }
  void code(auto& coder) {
    coder.constant(orders_.size());
    coder.constant(BtreeBitmap::stored_size(capacity()));
    for (auto& bits : orders_) bits.code(coder);
  }

 private:
  std::vector<BtreeBitmap> orders_;
};

class Allocators {
 public:
  Allocators() = default;
  // Every data page free.
  explicit Allocators(const DatabaseLayout& layout);
  // From saved parts. None when the tracker is malformed or the regions cannot fit `layout`.
  static std::optional<Allocators> from_saved(Bytes tracker, std::vector<BuddyAllocator> regions,
                                              const DatabaseLayout& layout);

  // The geometry of regions of `data_pages` pages, whose header holds their allocator.
  static RegionLayout region_layout_for(uint32_t data_pages, uint32_t page_size);

  RegionTracker& tracker() { return tracker_; }
  std::vector<BuddyAllocator>& regions() { return regions_; }

  bool is_allocated(PageNumber page) const {
    return page.region < regions_.size() &&
           regions_[page.region].is_allocated(page.page_index, page.page_order);
  }
  std::optional<PageNumber> alloc(uint8_t order);
  StorageResult<> record_alloc(PageNumber page);
  StorageResult<> free(PageNumber page);
  // Follows a growth or shrink of the file.
  StorageResult<> resize_to(const DatabaseLayout& layout);

 private:
  RegionTracker tracker_{RegionTracker::INITIAL_CAPACITY};
  std::vector<BuddyAllocator> regions_;
};

}  // namespace zolt::store
