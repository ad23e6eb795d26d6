#include "memory/pages.h"

#include "base/guarded.h"
#include "base/text_map.h"

namespace zolt::memory {
namespace {

constinit Global<TextSet> PAGE_REGISTRY;

}  // namespace

void replace_pages(std::span<const MemoryRegion> regions) {
  TextSet pages;
  for (const MemoryRegion& region : regions) {
    const auto page = page_of_key(region.key);
    if (page && !pages.contains(*page)) pages.emplace(*page);
  }
  PAGE_REGISTRY.set(std::move(pages));
}

PageLookup look_up_page(std::string_view page) {
  return PAGE_REGISTRY.with([&](const TextSet& pages) {
    return PageLookup{pages.contains(page), pages.size()};
  });
}

size_t page_count() {
  return PAGE_REGISTRY.with([](const TextSet& pages) { return pages.size(); });
}

}  // namespace zolt::memory
