#include "message/set_rule.h"

#include <fmt/format.h>

#include "base/guarded.h"
#include "base/text.h"
#include "grpc_client/notifications.h"
#include "logger/log.h"
#include "memory/set.h"

namespace zolt::message {
namespace {

constinit Global<std::optional<std::string>> LAST_SET_RULE_MESSAGE;

// The server names the refused rule as set("first","second").
struct Conditions {
  std::string_view first;
  std::string_view second;
};

Conditions conditions_of(std::string_view reason) {
  constexpr std::string_view OPENING = "set(\"";
  constexpr std::string_view MIDDLE = "\",\"";
  constexpr std::string_view CLOSING = "\")";
  const size_t opening = reason.find(OPENING);
  if (opening == std::string_view::npos) return {};
  const size_t first = opening + OPENING.size();
  const size_t middle = reason.find(MIDDLE, first);
  if (middle == std::string_view::npos) return {};
  const size_t second = middle + MIDDLE.size();
  const size_t closing = reason.find(CLOSING, second);
  if (closing == std::string_view::npos) return {};
  return {reason.substr(first, middle - first), reason.substr(second, closing - second)};
}

}  // namespace

LibResult<> set_value_with_rule(memory::ValueKey key, std::string_view value, uint8_t) {
  ZOLT_ASSIGN(const auto outcome, memory::write_text(key, value, {.leave_guarded = true}));
  if (outcome != memory::SetOutcome::Guarded) return {};

  log.info("check set-rule: {}.{} = {}", key.group, key.message, value);
  const std::string request = fmt::format("set {} {} {}", key.group, key.message, value);
  if (const auto sent = grpc_client::send_local_message_sync(request); !sent) {
    return fail(LibError::SetRuleTriggered, "{}", sent.error());
  }
  return {};
}

std::string refusal_record(std::string_view reason) {
  const Conditions conditions = conditions_of(reason);
  std::string record = R"({"condition1":)";
  append_json_string(record, conditions.first);
  record += R"(,"condition2":)";
  append_json_string(record, conditions.second);
  record += R"(,"message":)";
  append_json_string(record, reason);
  return record + '}';
}

void keep_refusal(std::string_view reason) { LAST_SET_RULE_MESSAGE.set(refusal_record(reason)); }

std::optional<std::string> last_set_rule_message() { return LAST_SET_RULE_MESSAGE.get(); }

}  // namespace zolt::message
