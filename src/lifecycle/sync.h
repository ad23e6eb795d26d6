// The synchronisation that follows the server's "Executed": a fresh client, the server's values,
// the notification server, the heartbeat and the HSMS subscriptions, in that order. The host hears
// the outcome as ("status", "Synchronized") or ("status", "Failed"). docs/startup.md tells the
// whole start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/workers.h"
#include "grpc_client/connection.h"

namespace zolt::lifecycle {

// The waits of one run.
struct SyncSchedule {
  Duration connect_pause = grpc_client::CONNECT_PAUSE;  // between connection attempts
  Duration before_reconnect = std::chrono::milliseconds(200);
  Duration after_reconnect = std::chrono::milliseconds(500);
  Duration after_server_start = std::chrono::milliseconds(300);
  Duration after_failed_registration = std::chrono::milliseconds(500);
};

// Starts a run on a thread of its own and returns at once, unless a run is under way, which it
// only logs, or `link` is given and is no longer the host's (grpc_client/link.h): a status that
// a disconnect overtook starts nothing. Fails only when no thread can be had.
Result<> request_memory_map_from_server(SyncSchedule schedule = {},
                                        std::optional<uint64_t> link = {});

// Whether a run is under way.
bool sync_in_progress();

// The host's disconnect and its `InitZolt` end the run under way, if any. Its step in progress
// finishes, but from then on it takes no step, and the next request starts a new run at once. A
// run that a disconnect ended tells the host nothing; one that was started over tells "Failed",
// unless a disconnect or the next run comes before the request callback's slot is free.
void end_sync_run();
// `InitZolt`'s: ends the run under way as a start-over and makes `project` the project of the runs
// to come, in the one hold that starts a run, so that none starts between the two with the project
// before.
void start_over_sync(const std::string& project);

}  // namespace zolt::lifecycle
