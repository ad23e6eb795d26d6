/*
 * Computes where the regions of a file begin and end, from its length or its page count, and the
 * next larger or smaller shape. The functions only return new values; the caller checks them and
 * resizes the file.
 */
#include "store/page/layout.h"

#include <algorithm>

namespace zolt::store {

DatabaseLayout DatabaseLayout::calculate(uint64_t file_len, RegionLayout full) {
  // The first page holds the file header, so `file_len` must be at least one page. With regions of
  // 1 header and 10 data pages, 17 pages give 16 / 11 = 1 full region and 5 - 1 = 4 trailing
  // pages.
  const uint64_t usable = file_len - full.page_size;
  const uint64_t rest = usable % full.len() / full.page_size;
  return {full, static_cast<uint32_t>(std::min<uint64_t>(usable / full.len(), UINT32_MAX)),
          static_cast<uint32_t>(rest > full.header_pages ? rest - full.header_pages : 0)};
}

DatabaseLayout DatabaseLayout::recalculate(uint64_t data_pages, RegionLayout full) {
  if (data_pages <= full.num_pages) return {full, 0, static_cast<uint32_t>(data_pages)};
  return {full, static_cast<uint32_t>(data_pages / full.num_pages),
          static_cast<uint32_t>(data_pages % full.num_pages)};
}

uint64_t DatabaseLayout::len() const {
  const RegionLayout partial{trailing_data_pages, full_region.header_pages, full_region.page_size};
  return full_region.region_offset(full_region_count) +
         (trailing_data_pages > 0 ? partial.len() : 0);
}

DatabaseLayout DatabaseLayout::grown(uint8_t order) const {
  const uint64_t wanted = uint64_t{2} << order;
  const uint64_t trailing = trailing_data_pages;
  if (full_region_count == 0) {
    return recalculate(trailing + std::max(trailing, wanted), full_region);
  }
  // Growth first completes the partial region. With 1000 pages per region, 900 trailing and order
  // 6, `wanted` is 128 but 100 pages are left, so a second region is added.
  const bool one_is_enough = trailing == 0 || wanted < full_region.num_pages - trailing;
  return {full_region, full_region_count + (one_is_enough ? 1 : 2), 0};
}

DatabaseLayout DatabaseLayout::shrunk(uint32_t pages) const {
  if (trailing_data_pages > 0) return {full_region, full_region_count, trailing_data_pages - pages};
  // A full region that loses pages becomes the partial one, so there must be at least one here.
  return {full_region, full_region_count - 1, full_region.num_pages - pages};
}

}  // namespace zolt::store
