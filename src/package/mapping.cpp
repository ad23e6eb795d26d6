#include "package/mapping.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "logger/log.h"
#include "package/registry.h"
#include "package/server_calls.h"

namespace zolt::package {
namespace {

using memory::MemoryRegion;

constexpr std::string_view BANNER = "========================================";

// A region that names a method of some package. The texts point into the region.
struct Candidate {
  const MemoryRegion* region;
  std::string_view group;
  std::string_view message;
  std::string_view method;
};
using CandidatesByPackage = std::unordered_map<std::string_view, std::vector<Candidate>>;

struct Binding {
  const Candidate* candidate;
  std::string_view kind;  // "GET" or "SET"
};

// What was done to one package under the lock, to be logged and sent after it.
struct Mapping {
  std::string repo;
  size_t get_method_count = 0;
  size_t set_method_count = 0;
  std::vector<Binding> bindings;
  std::vector<PackageChainItem> chain;  // with the items of earlier runs
};

CandidatesByPackage find_candidates(std::span<const MemoryRegion> regions) {
  CandidatesByPackage candidates;
  for (const MemoryRegion& region : regions) {
    const auto pkg = split_once(region.pkg, '.');
    if (!pkg || contains(pkg->second, ".")) continue;
    if (const auto key = memory::parse_memory_key(region.key)) {
      candidates[pkg->first].push_back({&region, key->group, key->message, pkg->second});
    }
  }
  return candidates;
}

PackageChainItem make_chain_item(const PackageEntry& entry, const Candidate& candidate) {
  const MemoryRegion& region = *candidate.region;
  const auto* required_keys = find_value(entry.required_keys, candidate.method);
  return {
      .key = fmt::format("{}.{}", candidate.group, candidate.message),
      .group = std::string(candidate.group),
      .message = std::string(candidate.message),
      .pkg = region.pkg,
      .property = region.property,
      .method = std::string(candidate.method),
      .required_keys = required_keys != nullptr ? *required_keys : std::vector<std::string>(),
      .offset = region.layout.offset,
      .length = region.layout.length,
      .datatype = region.layout.datatype,
      .enum_id = region.layout.enum_id,
      .flags = region.layout.flags,
      .set_rule_exists = region.layout.set_rule_exists,
  };
}

std::vector<PackageChainItem> chain_for_server(const PackageEntry& entry) {
  std::vector<PackageChainItem> chain;
  chain.reserve(entry.chain_items.size());
  for (const auto& [key, item] : entry.chain_items) chain.push_back(item);
  return chain;
}

Mapping bind_candidates(PackageEntry& entry, std::span<const Candidate> candidates) {
  Mapping mapping{entry.repo, entry.get_methods.size(), entry.set_methods.size(), {}, {}};
  entry.chain_items.reserve(candidates.size());
  for (const Candidate& candidate : candidates) {
    const bool is_get = entry.get_methods.contains(candidate.method);
    if (!is_get && !entry.set_methods.contains(candidate.method)) continue;
    PackageChainItem item = make_chain_item(entry, candidate);
    PackageChainItem& slot = entry.chain_items[item.key];
    slot = std::move(item);
    mapping.bindings.push_back({&candidate, is_get ? "GET" : "SET"});
  }
  if (!mapping.bindings.empty()) mapping.chain = chain_for_server(entry);
  return mapping;
}

void log_bindings(std::string_view name, const Mapping& mapping) {
  log.info("");
  log.info("{}", name);
  log.info("  GET methods count: {}", mapping.get_method_count);
  log.info("  SET methods count: {}", mapping.set_method_count);
  for (const auto& [candidate, kind] : mapping.bindings) {
    log.info("  ENCHAIN Mapped {0}: {1}.{2} -> {2} (package: {3}, method: {4})", kind,
             candidate->group, candidate->message, name, candidate->method);
  }
}

void publish(const std::string& name, const Mapping& mapping) {
  if (mapping.bindings.empty()) {
    log.warn("Package '{}' has no messages mapped (pkg field might be missing in .page file)",
             name);
    return;
  }
  log.info("[DONE] Package '{}' mapping complete: {} messages mapped to chain", name,
           mapping.bindings.size());
  if (mapping.repo.empty()) {
    log.warn("Package '{}' has no repo information, skipping chain update", name);
  } else if (auto sent = update_package_chain_sync(mapping.repo, name, mapping.chain)) {
    log.info("OK Package chain updated on server: {}", name);
  } else {
    log.error("Failed to update package chain on server: {}", sent.error());
  }
}

}  // namespace

void process_memory_package_mapping(std::span<const MemoryRegion> regions) {
  log.info("{}", BANNER);
  log.info("Starting package memory mapping...");
  log.info("{}", BANNER);
  const auto names = collect_package_keys();
  if (names.empty()) {
    log.warn("No packages registered, skipping package mapping");
    return;
  }
  log.info("Processing {} packages for memory mapping", names.size());

  CandidatesByPackage candidates = find_candidates(regions);
  for (const std::string& name : names) {
    const Mapping mapping = PACKAGE_REGISTRY.with(
        [&](Packages& packages) { return bind_candidates(packages.at(name), candidates[name]); });
    log_bindings(name, mapping);
    publish(name, mapping);
  }
}

}  // namespace zolt::package
