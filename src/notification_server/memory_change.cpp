#include "notification_server/memory_change.h"

#include <algorithm>

#include "base/text.h"
#include "callbacks/callbacks.h"
#include "logger/log.h"
#include "package/registry.h"

namespace zolt::notification_server {

bool notify_memory_change(const MemoryChange& change, std::function<bool()> counts) {
  log.info(" {} update {} from {}({})", change.pkg_name, change.value, change.key, change.property);

  const auto key = split_once(change.key, '.');
  const auto owner = split_once(change.pkg_name, '.');
  if (!key || !owner || contains(owner->second, ".")) {
    log.error("Invalid key format: {}. Expected 'group.message'", change.key);
    return true;
  }
  const auto [group, message] = *key;
  const auto [repository, name] = *owner;

  const std::vector<std::string> required = package::required_keys_of(repository, name);
  const auto is_given = [&](const std::string& text) { return contains(change.property, text); };
  if (!std::ranges::all_of(required, is_given)) {
    log.info("SET skipped: {}.{} missing required keys {}", repository, name, debug_list(required));
    return true;
  }
  return callbacks::invoke_request_set_callback_if(std::move(counts), group, message, change.value,
                                                   repository, name, change.property);
}

}  // namespace zolt::notification_server
