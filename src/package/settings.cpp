// Comments, configuration and initialisation of packages.
#include "base/text.h"
#include "grpc_client/link.h"
#include "logger/log.h"
#include "memory/storage.h"
#include "package/package.h"
#include "package/registry.h"
#include "types/json_reader.h"

namespace zolt::package {
namespace {

constexpr std::string_view KEYS_PREFIX = "key:";
constexpr int32_t DEFAULT_INNER_PACKAGE_SIZE = 1024;

bool is_local_address(std::string_view address) {
  return address.empty() || contains(address, "localhost") || contains(address, "127.0.0.1");
}

}  // namespace

std::vector<std::string> split_comment_keys(std::string_view text) {
  std::vector<std::string> keys;
  for (const std::string_view piece : split(text, ',')) {
    if (const std::string_view key = trim(piece); !key.empty()) keys.emplace_back(key);
  }
  return keys;
}

void push_comment(std::string_view package, std::string_view method, std::string_view comment) {
  log.info("PushComment: repo={}, name={}, comment={}", package, method, comment);
  comment = trim(comment);
  if (!comment.starts_with(KEYS_PREFIX)) return;
  const auto keys = split_comment_keys(comment.substr(KEYS_PREFIX.size()));
  if (keys.empty()) return;

  const bool stored = PACKAGE_REGISTRY.with([&](Packages& packages) {
    PackageEntry* entry = find_value(packages, package);
    if (entry != nullptr) entry->required_keys.insert_or_assign(std::string(method), keys);
    return entry != nullptr;
  });
  if (stored) {
    log.info("Comment keys registered: repo={}, name={}, keys={}", package, method,
             debug_list(keys));
  }
}

bool push_config(std::string_view file_name, std::string_view content) {
  log.info("PushConfig: filename={}", file_name);
  if (types::JsonReader reader(content); !reader.skip_value() || !reader.finish()) {
    log.error("Failed to parse config JSON: {}", reader.error());
    return false;
  }
  log.info("Config pushed: filename={}, content length={}", file_name, content.size());
  return true;
}

void init_package(std::string_view root, std::string_view keys) {
  log.info("InitPackage: root={}, keys={}", root, keys);
  if (!keys.empty() && is_local_address(grpc_client::SERVER_ADDR.get().value_or("localhost"))) {
    memory::open_local_group(keys);
  }
}

void init_inner_package(std::string_view repo, std::string_view package, int32_t size) {
  log.info("InitInnerPackage: repo={}, pkg={}, sz={}", repo, package, size);
  log.info("Initialized inner package: {} with size: {}", package,
           size == 0 ? DEFAULT_INNER_PACKAGE_SIZE : size);
}

}  // namespace zolt::package
