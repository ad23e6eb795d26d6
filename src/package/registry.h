// The packages that the host has pushed, and the memory values that are bound to their methods.
// Every function may be called from any thread; none logs or calls out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/text_map.h"

namespace zolt::package {

// A memory value that is bound to a method of a package.
struct PackageChainItem {
  std::string key;  // group "." message
  // Kept beside the key, which cannot be taken apart again when the message holds a ".".
  std::string group;
  std::string message;
  std::string pkg;  // package "." method
  std::string property;
  std::string method;
  std::vector<std::string> required_keys;  // those of the method when the item was made
  int32_t offset = 0;
  int32_t length = 0;
  int32_t datatype = 0;
  int32_t enum_id = 0;
  int32_t flags = 0;
  bool set_rule_exists = false;
};

// Method name to data type code.
using Methods = std::map<std::string, int32_t, std::less<>>;

struct PackageEntry {
  std::string name;
  std::string repo;
  Methods get_methods;
  Methods set_methods;
  TextMap<PackageChainItem> chain_items;            // by their key
  TextMap<std::vector<std::string>> required_keys;  // by method name
};

using Packages = std::map<std::string, PackageEntry, std::less<>>;

// Packages are added or replaced, never removed. Other folders use the functions below.
inline constinit Global<Packages> PACKAGE_REGISTRY;

// The names of all packages.
std::vector<std::string> collect_package_keys();
size_t package_count();

struct SetBinding {
  std::string package;
  std::string method;
  std::string property;
};
// The SET method that a value is bound to, if any.
std::optional<SetBinding> find_set_binding(std::string_view group, std::string_view message);

// The texts that a value's property must hold to count for a method; empty when there are none.
std::vector<std::string> required_keys_of(std::string_view package, std::string_view method);

// The names that do not occur in `text`, in their order.
std::vector<std::string> collect_names_except(std::span<const std::string> names,
                                              std::string_view text);

// Unbinds values that no longer exist. Each key is group "." message.
void remove_chain_items(std::span<const std::string> keys);

}  // namespace zolt::package
