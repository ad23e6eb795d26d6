// What the engine's files call of each other.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flow/state.h"
#include "types/flow_spec.h"

namespace zolt::flow {

// The steps that a flow callback's report shows. They are copied in the hold that decides the
// change the report is about, so that a run begun since cannot lend it its steps; their values are
// read when the report is formatted, after the lock, one by one.
struct StepRow {
  int32_t index;
  std::string name;
  StartAndEnd times;
  std::vector<types::WatcherCompare> compares;
  std::vector<types::WatcherAction> actions;
};
using StepRows = std::vector<StepRow>;
StepRows copy_step_rows(Engine& engine, std::string_view flow);
std::string format_step_report(const StepRows& rows);

// Whether a change to `kind` is a flow issue that the host hears of with a report.
bool is_flow_issue(StatusKind kind);

// After an accepted status change, with no lock held: host callbacks and the run's start. `run` is
// the flow's run as the change left it, `steps` the report's steps as the change left them (for an
// issue), and `context` the flow callbacks' last text.
void handle_status_side_effects(const std::string& flow, const FlowStatus& status,
                                const std::optional<FlowStatus>& previous, Run run,
                                const StepRows& steps, std::string_view context = {});

// set_flow_status, carried out only when `still` holds under the engine's lock that decides the
// change; 0 when it does not, with nothing changed. Its lines are written before the change's.
using StillHolds = std::function<bool(Engine&, Lines&)>;
int32_t set_flow_status_if(std::string_view flow, int32_t code, const StillHolds& still,
                           std::string_view context = {});
// set_flow_status to the status that `decide` names under the engine's lock, in the hold that
// carries it out; 0 with nothing changed when it names none. `decide` may change the tables, and
// its lines are written before the change's.
using DecideStatus = std::function<std::optional<FlowStatus>(Engine&, Lines&)>;
int32_t set_decided_flow_status(std::string_view flow, const DecideStatus& decide,
                                std::string_view context = {});

// Ends the run whose last step was moved on from. When the run has ended otherwise, the server's
// last word is made the flow's status and nothing else happens.
void terminate_flow(const std::string& flow, Run run);

// Idle from Success; from any other status nothing changes and `refusal` says why.
bool transition_to_idle(FlowEntry& entry, std::string& refusal);

// A start job on the flow runtime, for the run that posted it. One that comes after its run has
// ended does nothing.
void start_flow_execution(const std::string& flow, Run run);

// What a run's first step is waiting for, for the end of its patience (steps.cpp).
class StepWatch;

// One execution of a step in `run`; the caller holds the flow's execution lock. In one hold while
// the run counts, it decides and records the step (refusals, state, completion flag, cursor, start
// time); then, with no turn held, it makes the Gantt bar, the "Occurred" event, the start report
// and the time-out, each only while the run counts; then it waits for its turn of the step
// callback, and within it calls the host only while the run counts and the flow is executing
// (else -1). Once the run has ended nothing more happens and the result is empty. `watch`, for a
// first step, hears what the step is waiting for.
std::optional<int32_t> execute_step_in_run(std::string_view flow, int32_t step, bool is_retry,
                                           Run run, StepWatch* watch = nullptr);

// The key of the timers of a run, which its end or the next start cancels.
std::string run_timers(std::string_view flow, Run run);

// The position of the first step of that name, or -1.
int32_t index_of(const std::vector<types::Step>& steps, std::string_view name);

// A 1-based step for the lines and reports that count from 1; any int32 has one.
inline int64_t counted_from_one(int32_t step) { return int64_t{step} + 1; }
inline std::string_view bool_text(bool value) { return value ? "true" : "false"; }

// The data of a step's flow event: {"TaskID":...,"STEP<n>":what}, n counted from 1.
std::string step_event_data(std::string_view task_id, int32_t step, std::string_view what);
// After a failed flow event of the run: the step's next chance tries again.
void forget_event_mark(StepTable<bool> Engine::*marks, std::string_view flow, int32_t step,
                       Run run);

}  // namespace zolt::flow
