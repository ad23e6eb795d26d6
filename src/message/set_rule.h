// Writes that the server guards with a set rule, and the last refusal. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "memory/entry.h"
#include "types/lib_error.h"

namespace zolt::message {

// Writes the value, or, when a set rule guards it, asks the server to, waiting for SYNC_RUNTIME.
// A refusal, or a failed call, is `SetRuleTriggered` with the reason's text. The flag is not used.
LibResult<> set_value_with_rule(memory::ValueKey key, std::string_view value, uint8_t flag);

// {"condition1":...,"condition2":...,"message":...}: the conditions are those of a reason of the
// form ...set("first","second")..., else empty.
std::string refusal_record(std::string_view reason);

// LAST_SET_RULE_MESSAGE, one for the whole process: replaced by each refusal, never cleared.
void keep_refusal(std::string_view reason);
std::optional<std::string> last_set_rule_message();

}  // namespace zolt::message
