// Taking packages from the host and handing them on to the server.
#include <optional>

#include "logger/log.h"
#include "package/package.h"
#include "package/registry.h"
#include "package/server_calls.h"
#include "types/package_spec.h"

namespace zolt::package {
namespace {

using Messages = std::vector<types::Message>;

types::SpecData read_spec(std::string_view text) {
  if (text.empty()) return {};
  auto spec = types::parse_package_spec(text);
  if (!spec) log.warn("Failed to parse _spec JSON: {}", spec.error());
  return std::move(spec).value_or(types::SpecData());
}

// `member` is "get" or "set".
Messages read_messages(std::string_view package, std::string_view member,
                       const std::optional<std::string>& text) {
  if (!text || text->empty()) return {};
  auto messages = types::parse_message_list(*text);
  if (!messages) {
    log.warn("Failed to parse {} messages JSON: {}", member, messages.error());
    return {};
  }
  log.info("{} {} : {}", package, member, messages->size());
  return *std::move(messages);
}

Methods methods_of(const Messages& messages) {
  Methods methods;
  for (const types::Message& message : messages) methods[message.NM] = message.DT;
  return methods;
}

SpecPairs collect_spec_pairs(const Methods& methods) {
  SpecPairs pairs;
  for (const auto& [name, type] : methods) pairs.emplace_back(name, std::to_string(type));
  return pairs;
}

struct PendingPackage {
  std::string name;
  std::string repo;
  SpecPairs get;
  SpecPairs set;
};

std::vector<PendingPackage> snapshot(const Packages& packages) {
  std::vector<PendingPackage> pending;
  for (const auto& [name, entry] : packages) {
    pending.push_back({name, entry.repo, collect_spec_pairs(entry.get_methods),
                       collect_spec_pairs(entry.set_methods)});
  }
  return pending;
}

}  // namespace

void push_package(std::string_view repo, std::string_view name, std::string_view spec) {
  log.info("[PUSH] package (local): repo={}, name={}", repo, name);
  const types::SpecData members = read_spec(spec);
  const Messages get = read_messages(name, "get", members.get);
  const Messages set = read_messages(name, "set", members.set);

  PackageEntry entry;
  entry.name = name;
  entry.repo = repo;
  entry.get_methods = methods_of(get);
  entry.set_methods = methods_of(set);
  // Swapped, so that the chain of a replaced package is freed outside the lock.
  PACKAGE_REGISTRY.with([&](Packages& packages) { std::swap(packages[entry.name], entry); });
  log.info("OK Package stored locally: {} (get: {}, set: {})", name, get.size(), set.size());
}

void push_pending_packages() {
  const auto pending = PACKAGE_REGISTRY.with(snapshot);
  if (pending.empty()) return;
  log.info("Pushing {} pending packages to server...", pending.size());
  for (const auto& [name, repo, get, set] : pending) {
    if (const auto pushed = push_package_sync(repo, name, get, set)) {
      log.info("OK Package pushed to server: {}", name);
    } else {
      log.warn("Failed to push package '{}' to server: {}", name, pushed.error());
    }
  }
}

}  // namespace zolt::package
