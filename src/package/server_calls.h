// The two remote calls of packages. Each blocks on `SYNC_RUNTIME`, logs its outcome and is tried
// once.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "package/registry.h"

namespace zolt::package {

// Method names, each with its data type in decimal.
using SpecPairs = std::vector<std::pair<std::string, std::string>>;

Result<> push_package_sync(const std::string& repo, const std::string& name, const SpecPairs& get,
                           const SpecPairs& set);
Result<> update_package_chain_sync(const std::string& repo, const std::string& name,
                                   const std::vector<PackageChainItem>& chain);

}  // namespace zolt::package
