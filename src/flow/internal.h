// What the engine's files call of each other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "flow/status.h"

namespace zolt::flow {

// After an accepted status change, with no lock held: host callbacks, run start and stop. `run` is
// the flow's run as the change left it.
void handle_status_side_effects(const std::string& flow, const FlowStatus& status,
                                const std::optional<FlowStatus>& previous, uint64_t run);

// Ends a run whose last step was moved on from. A request of another run is skipped.
void terminate_flow(const std::string& flow, uint64_t execution_id, uint64_t run);

struct FlowEntry;
// Idle from Success; from any other status nothing changes and `refusal` says why.
bool transition_to_idle(FlowEntry& entry, std::string& refusal);

// A start job on the flow runtime.
void start_flow_execution(const std::string& flow);

// One execution of a step; the caller holds the flow's execution lock.
int32_t execute_step(std::string_view flow, int32_t step, bool is_retry);

}  // namespace zolt::flow
