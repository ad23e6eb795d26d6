/*
 * Hands out, records and frees blocks of pages across all regions, with one buddy allocator per
 * region and a tracker that hints where to look. An allocation tries the region that the tracker
 * names and corrects the hint when nothing is found there; a free raises the hint again. The
 * regions hold the truth, so construction and loading both end in `resize_to`, which fits them to
 * the layout and rebuilds the hints from them.
 */
#include "store/page/allocators.h"

#include <algorithm>

namespace zolt::store {

std::optional<RegionTracker> RegionTracker::from_bytes(Bytes bytes) {
  // The capacity is the first word of the last level of the first bitmap.
  const auto word = [&](uint64_t at) -> uint64_t {
    return at + 4 <= bytes.size() ? load<uint32_t>(&bytes[at]) : 0;
  };
  // The first bitmap starts at byte 8 with its height and the end of each level, counted from its
  // own start, so its last level begins where the one before ends. For a capacity of 1000 the
  // height is 2, the word at 12 holds 24, and the capacity is at 8 + 24 = 32.
  const uint64_t height = word(8);
  const uint64_t capacity = word(8 + (height > 1 ? word(4 + 4 * height) : 8));
  // The upper bound keeps a damaged word from causing a huge allocation. It refuses no valid
  // state, as 21 bitmaps take more than a byte per region.
  if (capacity == 0 || capacity > bytes.size()) return std::nullopt;

  RegionTracker tracker(static_cast<uint32_t>(capacity));
  StateReader reader{bytes};
  tracker.code(reader);
  if (!reader.sound || !std::ranges::all_of(tracker.orders_, &BtreeBitmap::settle)) {
    return std::nullopt;
  }
  return tracker;
}

void RegionTracker::mark_free(uint8_t order, uint32_t region) {
  for (size_t lower = 0; lower <= order; ++lower) {
    if (orders_[lower].get(region)) orders_[lower].clear(region);
  }
}

void RegionTracker::mark_full(uint8_t order, uint32_t region) {
  for (size_t higher = order; higher < orders_.size(); ++higher) orders_[higher].set(region);
}

Allocators::Allocators(const DatabaseLayout& layout) {
  (void)resize_to(layout);  // only a shrink can fail
}

std::optional<Allocators> Allocators::from_saved(Bytes tracker, std::vector<BuddyAllocator> regions,
                                                 const DatabaseLayout& layout) {
  const auto saved_tracker = RegionTracker::from_bytes(tracker);
  if (!saved_tracker || regions.empty() || saved_tracker->capacity() < regions.size()) {
    return std::nullopt;
  }
  Allocators allocators;
  allocators.tracker_ = RegionTracker(saved_tracker->capacity());
  allocators.regions_ = std::move(regions);
  if (!allocators.resize_to(layout)) return std::nullopt;
  return allocators;
}

RegionLayout Allocators::region_layout_for(uint32_t data_pages, uint32_t page_size) {
  const uint64_t header_pages = ceil_div(BuddyAllocator::stored_size(data_pages) + 8, page_size);
  return {data_pages, static_cast<uint32_t>(header_pages), page_size};
}

std::optional<PageNumber> Allocators::alloc(uint8_t order) {
  // Each failed try marks its region full for this order, so the loop cannot return to it and must
  // end.
  while (const auto region = tracker_.find_free(order)) {
    if (const auto block = regions_[*region].alloc(order))
      return PageNumber{*region, *block, order};
    tracker_.mark_full(order, *region);
  }
  return std::nullopt;
}

StorageResult<> Allocators::record_alloc(PageNumber page) {
  if (page.region >= regions_.size() ||
      !regions_[page.region].record_alloc(page.page_index, page.page_order)) {
    return corrupted("Page {} is out of range or used twice", page.text());
  }
  return {};
}

StorageResult<> Allocators::free(PageNumber page) {
  const auto merged = page.region < regions_.size()
                          ? regions_[page.region].free(page.page_index, page.page_order)
                          : std::nullopt;
  if (!merged) return corrupted("Page {} is to be freed but is not allocated", page.text());
  // Merging can yield a larger block than the one given back, so the hint follows the merged
  // order.
  tracker_.mark_free(*merged, page.region);
  return {};
}

StorageResult<> Allocators::resize_to(const DatabaseLayout& layout) {
  const auto count = static_cast<uint32_t>(layout.num_regions());
  for (uint32_t region = 0; region < regions_.size(); ++region) {
    if (!regions_[region].resize(region < count ? layout.region_pages(region) : 0)) {
      return corrupted("Region {} has pages in use beyond the end of the file", region);
    }
  }
  while (regions_.size() > count) regions_.pop_back();
  while (regions_.size() < count) {
    regions_.emplace_back(layout.region_pages(regions_.size()), layout.full_region.num_pages);
  }

  // The hints are made afresh, so that saved ones are never relied on.
  uint32_t capacity = tracker_.capacity();
  while (capacity < count) capacity = static_cast<uint32_t>(ceil_div(capacity, 64) * 128);
  // A capacity of 1000 that is too small has become 16 * 128 = 2048. The new tracker starts with
  // every region full, so one without a free block needs no mark.
  tracker_ = RegionTracker(capacity);
  for (uint32_t region = 0; region < count; ++region) {
    if (const auto order = regions_[region].highest_free_order())
      tracker_.mark_free(*order, region);
  }
  return {};
}

}  // namespace zolt::store
