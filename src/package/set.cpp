#include "package/set.h"

#include <algorithm>
#include <array>

#include "callbacks/callbacks.h"
#include "logger/log.h"
#include "memory/host_key.h"
#include "message/set_rule.h"
#include "package/registry.h"

namespace zolt::package {
namespace {

constexpr std::array<std::string_view, 7> FLOW_STATUS_VALUES = {
    "Idle", "Initializing", "Executing", "Stopped", "Canceled", "Success", "Failed",
};

int32_t code_of(const LibResult<>& written) {
  if (written) return SET_DONE;
  switch (written.error().kind) {
    case LibError::NotExists: return SET_NOT_FOUND;
    case LibError::SetRuleTriggered: return SET_REFUSED;
    default: return SET_FAILED;
  }
}

// The host hears of the write under the group and message that were written.
void notify_set_method(memory::ValueKey written, std::string_view value) {
  const auto binding = find_set_binding(written.group, written.message);
  if (!binding) return;
  ZOLT_DEBUG("[SET_LOCAL] {}.{} = {} → {}.{}", written.group, written.message, value,
             binding->package, binding->method);
  callbacks::invoke_request_set_callback(written.group, written.message, value, binding->package,
                                         binding->method, binding->property);
}

}  // namespace

int32_t set(std::string_view group, std::string_view key, std::string_view value, int32_t flag) {
  if (flag < 0 || flag > UINT8_MAX) return SET_FAILED;
  const memory::HostKey host_key(group, key);
  const bool is_flow_status =
      std::ranges::find(FLOW_STATUS_VALUES, value) != FLOW_STATUS_VALUES.end();
  if (is_flow_status) {
    log.info("[FFI] Set flow: {}.{} = {} (flag={})", group, key, value, flag);
  } else {
    ZOLT_DEBUG("Set: {}+{} → full_key={} → resolved={}", group, key, host_key.full(),
               host_key.resolved());
  }

  const memory::ValueKey target = host_key.target();
  const auto written = message::set_value_with_rule(target, value, static_cast<uint8_t>(flag));
  const int32_t code = code_of(written);
  if (written) {
    notify_set_method(target, value);
  } else if (code == SET_REFUSED) {
    message::keep_refusal(written.error().message);
  }
  if (is_flow_status) {
    log.info("[FFI] Set flow result: {}.{} = {} → ret={}", group, key, value, code);
  }
  return code;
}

}  // namespace zolt::package
