// Mapping must be linear although packages grow with the regions: one for every hundred.
#include <vector>

#include "package/mapping.h"
#include "package/package.h"
#include "package/registry.h"
#include "support/goals.h"

namespace zolt::package {
namespace {

constexpr size_t REGIONS_PER_PACKAGE = 100;

// The packages have no repository, so nothing is sent.
double mapping_ns(size_t region_count) {
  PACKAGE_REGISTRY.set({});
  std::vector<memory::MemoryRegion> regions;
  for (size_t i = 0; i < region_count; ++i) {
    const std::string name = fmt::format("Package{}", i / REGIONS_PER_PACKAGE);
    if (i % REGIONS_PER_PACKAGE == 0) {
      push_package("", name,
                   R"({"get":"[{\"NM\":\"Read\",\"AT\":0,\"DT\":2,\"PF\":0,\"PK\":[]}]"})");
    }
    regions.push_back({.key = fmt::format("Line/Page.Value{}", i), .pkg = name + ".Read"});
  }
  return bench::time_ns(1, [&] { process_memory_package_mapping(regions); });
}

}  // namespace
}  // namespace zolt::package

int main() {
  zolt::bench::Timing best;
  for (int round = 0; round < 15; ++round) {
    best.floor = std::min(best.floor, zolt::package::mapping_ns(5'000));
    best.ours = std::min(best.ours, zolt::package::mapping_ns(50'000));
  }
  zolt::bench::report("mapping packages: 50,000 regions against 5,000", best, 12);
}
