// The host's `Set`: a write by a key that may be model-qualified, with the set rule and the host's
// notification. Safe from any thread, and from inside host callbacks.
#pragma once

#include <cstdint>
#include <string_view>

namespace zolt::package {

// The result codes of `Set`.
inline constexpr int32_t SET_DONE = 1;
inline constexpr int32_t SET_FAILED = -1;
inline constexpr int32_t SET_NOT_FOUND = -2;
inline constexpr int32_t SET_REFUSED = -100;

// Writes the value, or forwards it to the server under its set rule; a refusal is kept for
// `GetLastSetRuleMessage`. After a success, a SET method bound to the value that was written is
// told to the host's request-set callback. A flag outside 0 to 255 does nothing.
int32_t set(std::string_view group, std::string_view key, std::string_view value, int32_t flag);

}  // namespace zolt::package
