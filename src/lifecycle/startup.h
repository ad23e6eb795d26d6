// Bringing the library up, and taking its link to the server down again. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/guarded.h"
#include "base/result.h"
#include "base/workers.h"

namespace zolt::lifecycle {

// What is under way or done. `disconnect` clears the last two and ends the synchronisation under
// way (sync.h), so that start-up can run again. An `Execute` under way keeps its flag until it
// returns, which a disconnect makes it do at its next step: two never run at once.
inline constinit Global<bool> EXECUTE_IN_PROGRESS;
inline constinit Global<bool> STATUS_SUBSCRIPTION_STARTED;
inline constinit Global<bool> HEARTBEAT_MONITOR_STARTED;

// Between two attempts at reaching the server.
inline constexpr Duration STARTUP_PAUSE = std::chrono::seconds(1);
// What the cycles of health probe and subscription of one `Execute` share, counted from the first:
// each gets what is left of it, and none starts after it.
inline constexpr Duration EXECUTE_BUDGET = std::chrono::seconds(30);

// Both return the codes of their exports, `InitZolt` and `Execute`.
int32_t init_zolt(const std::string& project, Duration pause = STARTUP_PAUSE);
int32_t execute(const std::string& repository, const std::string& options,
                Duration pause = STARTUP_PAUSE, Duration budget = EXECUTE_BUDGET);

// Starts the heartbeat, for a caller that has set `HEARTBEAT_MONITOR_STARTED`, and returns at once.
// A failure is logged and clears that flag; the caller tells the host "Failed".
Result<> run_heartbeat_monitor(std::string address, std::string project);

// The work of `DisconnectGrpcClient`.
void disconnect();

}  // namespace zolt::lifecycle
