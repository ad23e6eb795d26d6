#include "flow/status.h"

#include <array>

#include <fmt/format.h>

#include "base/text.h"

namespace zolt::flow {
namespace {

using enum StatusKind;

constexpr std::array<int32_t, 7> CODES = {0, 1, 2, 3, 4, 6, 5};
constexpr std::array<std::string_view, 7> SERVER_NAMES = {
    "idle", "initialization", "executing", "stopped", "canceled", "success", "failed"};
constexpr std::array<std::string_view, 7> LOG_NAMES = {
    "Idle", "Initializing", "Executing", "Stopped", "Canceled", "Success", "Failed"};

// Rows are the current status, columns the requested one, both in the order of `StatusKind`.
// The diagonal is the "already there" case, which set_flow_status decides before it asks; only
// Failed can reach it, with another message.
constexpr std::array<std::array<bool, 7>, 7> ALLOWED = {{
    //  Idle   Init   Exec   Stop   Canc   Succ   Fail
    {false, true, true, false, false, false, true},  // Idle
    {false, false, true, true, true, false, true},   // Initializing
    {false, true, false, true, true, true, true},    // Executing
    {false, true, true, false, false, false, true},  // Stopped
    {false, true, true, false, false, false, true},  // Canceled
    {true, true, true, false, false, false, true},   // Success
    {false, true, true, false, false, false, true},  // Failed, to another message
}};

size_t position(StatusKind kind) { return static_cast<size_t>(kind); }

}  // namespace

FlowStatus FlowStatus::from_code(int32_t code) {
  switch (code) {
    case 1: return {.kind = Initializing};
    case 2: return {.kind = Executing};
    case 3: return {.kind = Stopped};
    case 4: return {.kind = Canceled};
    case 5: return {.kind = Failed, .message = "Unknown error"};
    case 6: return {.kind = Success};
    default: return {};
  }
}

int32_t FlowStatus::code() const { return CODES[position(kind)]; }

std::string_view FlowStatus::server_name() const { return SERVER_NAMES[position(kind)]; }

std::string FlowStatus::log_text() const {
  if (kind == Executing) return fmt::format("Executing {{ step_index: {} }}", step_index);
  if (kind == Failed) return fmt::format("Failed({})", debug_quoted(message));
  return std::string(LOG_NAMES[position(kind)]);
}

bool FlowStatus::operator==(const FlowStatus& other) const {
  if (kind != other.kind) return false;
  if (kind == Executing) return step_index == other.step_index;
  if (kind == Failed) return message == other.message;
  return true;
}

bool transition_allowed(StatusKind from, StatusKind to) {
  return ALLOWED[position(from)][position(to)];
}

std::string_view state_name(StepState state) {
  static constexpr std::array<std::string_view, 4> NAMES = {"NotStarted", "Executing", "Completed",
                                                            "MovingToNext"};
  return NAMES[static_cast<size_t>(state)];
}

bool controller_of(std::string_view flow, std::string_view& controller) {
  const size_t dot = flow.rfind('.');
  if (dot == std::string_view::npos) return false;
  controller = flow.substr(0, dot);
  return true;
}

}  // namespace zolt::flow
