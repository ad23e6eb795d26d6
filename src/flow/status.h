// A flow's status in its three outside forms: the code of the C interface, the name that the server
// hears and the text of the log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zolt::flow {

enum class StatusKind : uint8_t {
  Idle,
  Initializing,
  Executing,
  Stopped,
  Canceled,
  Success,
  Failed
};

struct FlowStatus {
  // A code outside 0 to 6 is Idle; 2 is Executing at step 0 and 5 Failed with "Unknown error".
  static FlowStatus from_code(int32_t code);

  // Note that Success is 6 and Failed 5.
  int32_t code() const;
  // "idle", "initialization", "executing" and so on.
  std::string_view server_name() const;
  // Idle, Executing { step_index: 3 }, Failed("why")
  std::string log_text() const;

  bool is(StatusKind other) const { return kind == other; }
  // The same kind, and for Executing the same step, for Failed the same message.
  bool operator==(const FlowStatus& other) const;

  StatusKind kind = StatusKind::Idle;
  int32_t step_index = 0;  // of Executing
  std::string message;     // of Failed
};

// Whether the rules let a flow go from `from` to `to`, two different statuses.
bool transition_allowed(StatusKind from, StatusKind to);

// The state of one step in the flow's current run.
enum class StepState : uint8_t { NotStarted, Executing, Completed, MovingToNext };
std::string_view state_name(StepState state);

// The codes of the flow engine's exports.
inline constexpr int32_t FLOW_NOT_FOUND = -4;
inline constexpr int32_t TRANSITION_FAILED = -102;
inline constexpr int32_t FLOW_PUSH_REFUSED = -44;
// The flow's execution lock is held, also by the calling thread; or a start would give the
// controller a second executing flow.
inline constexpr int32_t FFI_ALREADY_EXECUTING = -200;
inline constexpr int32_t CONTROLLER_LOCKED = -201;

// The controller of a flow name is what stands before its last "."; a name without one has none.
bool controller_of(std::string_view flow, std::string_view& controller);

}  // namespace zolt::flow
