// What the library publishes to the server over gRPC: flows and task events. Each call blocks on
// `SYNC_RUNTIME`, logs its own outcome and returns the error text for its caller to log again.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "base/workers.h"
#include "grpc_client/status.h"

namespace zolt::grpc_client {

// Hands one flow specification, the JSON as the host pushed it, to the server. One attempt over
// the shared client. `repo` is "default" for a flow that has none.
Result<> push_flow_sync(const std::string& repo, const std::string& flow,
                        const std::string& spec_json);

// The nine ERROR lines that follow a failed flow or package push.
void log_rpc_failure_hint(const Status& status, const std::string& repo);

// The n-th retry waits n times `step`.
struct EventRetrySchedule {
  Duration step = std::chrono::milliseconds(200);
};

// Reports a task event, with the time of the call in nanoseconds. Up to three attempts: the first
// over the shared client, the others over fresh connections that are not kept. Only a failed
// connection and a call that ends in `Unavailable` or `Unknown` are retried; the server's refusal
// is final.
Result<> updated_event_sync(const std::string& task_id, const std::string& category, int32_t status,
                            const std::string& details, EventRetrySchedule schedule = {});

// Nanoseconds since the Unix epoch; 0 when that does not fit in 64 bits.
int64_t now_ns();

}  // namespace zolt::grpc_client
