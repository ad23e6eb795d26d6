// How the file is cut into regions, and where a page lies in it.
#pragma once

#include "store/page/encoding.h"

namespace zolt::store {

// The geometry of a full region, fixed when the file is created.
struct RegionLayout {
  uint32_t num_pages = 0;
  uint32_t header_pages = 0;
  uint32_t page_size = 0;

  uint64_t header_len() const { return uint64_t{header_pages} * page_size; }
  uint64_t len() const { return header_len() + uint64_t{num_pages} * page_size; }
  uint64_t region_offset(uint64_t region) const { return page_size + region * len(); }
  uint64_t page_len(PageNumber page) const { return uint64_t{page_size} << page.page_order; }
  uint64_t page_offset(PageNumber page) const {
    return region_offset(page.region) + header_len() + page.page_index * page_len(page);
  }
};

struct DatabaseLayout {
  RegionLayout full_region;
  uint32_t full_region_count = 0;
  uint32_t trailing_data_pages = 0;  // of the partial last region; 0 when there is none

  // The largest layout that a file of `file_len` bytes holds.
  static DatabaseLayout calculate(uint64_t file_len, RegionLayout full);
  // The smallest layout of `data_pages` pages. A small store is one partial region.
  static DatabaseLayout recalculate(uint64_t data_pages, RegionLayout full);

  uint64_t num_regions() const {
    return uint64_t{full_region_count} + (trailing_data_pages > 0 ? 1 : 0);
  }
  uint32_t region_pages(uint64_t region) const {
    return region < full_region_count ? full_region.num_pages : trailing_data_pages;
  }
  uint64_t len() const;

  // The next larger layout, in which a block of `order` may find room.
  DatabaseLayout grown(uint8_t order) const;
  // Without the last `pages` pages of the last region.
  DatabaseLayout shrunk(uint32_t pages) const;
};

}  // namespace zolt::store
