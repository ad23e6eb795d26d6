#include "package/registry.h"

#include <fmt/core.h>

#include "base/text.h"

namespace zolt::package {

std::vector<std::string> collect_package_keys() {
  return PACKAGE_REGISTRY.with([](const Packages& packages) {
    std::vector<std::string> names;
    names.reserve(packages.size());
    for (const auto& [name, entry] : packages) names.push_back(name);
    return names;
  });
}

size_t package_count() {
  return PACKAGE_REGISTRY.with([](const Packages& packages) { return packages.size(); });
}

std::optional<SetBinding> find_set_binding(std::string_view group, std::string_view message) {
  const std::string key = fmt::format("{}.{}", group, message);
  return PACKAGE_REGISTRY.with([&](const Packages& packages) -> std::optional<SetBinding> {
    for (const auto& [name, entry] : packages) {
      const PackageChainItem* item = find_value(entry.chain_items, key);
      if (item != nullptr && entry.set_methods.contains(item->method)) {
        return SetBinding{name, item->method, item->property};
      }
    }
    return std::nullopt;
  });
}

std::vector<std::string> required_keys_of(std::string_view package, std::string_view method) {
  return PACKAGE_REGISTRY.with([&](const Packages& packages) {
    const PackageEntry* entry = find_value(packages, package);
    const auto* keys = entry != nullptr ? find_value(entry->required_keys, method) : nullptr;
    return keys != nullptr ? *keys : std::vector<std::string>();
  });
}

std::vector<std::string> collect_names_except(std::span<const std::string> names,
                                              std::string_view text) {
  std::vector<std::string> missing;
  for (const std::string& name : names) {
    if (!contains(text, name)) missing.push_back(name);
  }
  return missing;
}

void remove_chain_items(std::span<const std::string> keys) {
  PACKAGE_REGISTRY.with([&](Packages& packages) {
    for (auto& [name, entry] : packages) {
      for (const std::string& key : keys) entry.chain_items.erase(key);
    }
  });
}

}  // namespace zolt::package
