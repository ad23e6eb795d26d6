// PAGE_REGISTRY: the pages ("group/page") of the last region list. Safe from any thread.
#pragma once

#include <span>
#include <string_view>

#include "memory/entry.h"

namespace zolt::memory {

// Replaces all pages, in one step, with those that the regions' keys name.
void replace_pages(std::span<const MemoryRegion> regions);
struct PageLookup {
  bool found;    // exact and case-sensitive
  size_t count;  // of all pages, read in the same hold of the lock
};
PageLookup look_up_page(std::string_view page);
size_t page_count();

}  // namespace zolt::memory
