#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "memory/entry.h"
#include "package/mapping.h"
#include "package/package.h"
#include "support/host_log.h"

namespace zolt::package {

using Names = std::vector<std::string>;

// Pushes a package whose methods all have the data type -5.
inline void push(std::string_view repo, std::string_view name, const Names& get,
                 const Names& set = {}) {
  const auto member = [](const Names& methods) {
    Names messages;
    for (const auto& method : methods) {
      messages.push_back(fmt::format(R"({{"NM":"{}","AT":0,"DT":-5,"PF":0,"PK":[]}})", method));
    }
    return debug_quoted(fmt::format("[{}]", fmt::join(messages, ",")));
  };
  push_package(repo, name, fmt::format(R"({{"get":{},"set":{}}})", member(get), member(set)));
}

inline memory::MemoryRegion region(std::string key, std::string pkg, std::string property = "") {
  return {.key = std::move(key), .pkg = std::move(pkg), .property = std::move(property)};
}

inline void map_regions(const std::vector<memory::MemoryRegion>& regions) {
  process_memory_package_mapping(regions);
}

}  // namespace zolt::package
