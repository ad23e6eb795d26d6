// What the engine's files call of each other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "flow/state.h"
#include "types/flow_spec.h"

namespace zolt::flow {

// After an accepted status change, with no lock held: host callbacks, run start and stop. `run` is
// the flow's run as the change left it, and `context` the flow callbacks' last text.
void handle_status_side_effects(const std::string& flow, const FlowStatus& status,
                                const std::optional<FlowStatus>& previous, uint64_t run,
                                std::string_view context = {});

// Ends a run whose last step was moved on from. A request of another run is skipped.
void terminate_flow(const std::string& flow, uint64_t execution_id, uint64_t run);

// Idle from Success; from any other status nothing changes and `refusal` says why.
bool transition_to_idle(FlowEntry& entry, std::string& refusal);

// A start job on the flow runtime, for the run that posted it. One that comes after its run has
// ended does nothing, since it would restart the run that followed and void its end.
void start_flow_execution(const std::string& flow, uint64_t run);

// One execution of a step; the caller holds the flow's execution lock. Given a `run`, the step is
// executed only while that run is the flow's: once it has ended nothing happens and the result is
// empty.
std::optional<int32_t> execute_step_in_run(std::string_view flow, int32_t step, bool is_retry,
                                           std::optional<uint64_t> run);
inline int32_t execute_step(std::string_view flow, int32_t step, bool is_retry) {
  return *execute_step_in_run(flow, step, is_retry, std::nullopt);
}

// The position of the first step of that name, or -1.
int32_t index_of(const std::vector<types::Step>& steps, std::string_view name);

// A 1-based step for the lines and reports that count from 1; any int32 has one.
inline int64_t counted_from_one(int32_t step) { return int64_t{step} + 1; }
inline std::string_view bool_text(bool value) { return value ? "true" : "false"; }

// The data of a step's flow event: {"TaskID":...,"STEP<n>":what}, n counted from 1.
std::string step_event_data(std::string_view task_id, int32_t step, std::string_view what);
// After a failed flow event of the run: the step's next chance tries again.
void forget_event_mark(StepTable<bool> Engine::*marks, std::string_view flow, int32_t step,
                       uint64_t run);

}  // namespace zolt::flow
