// The stream over which the server reports the project's status. A thread keeps it open, on a
// connection of its own, until the link is disconnected.
#pragma once

#include <functional>

#include "base/guarded.h"
#include "base/result.h"
#include "base/workers.h"

namespace zolt::grpc_client {

// The host has been told "Executed". Only setting the host address clears it.
inline constinit Global<bool> EXECUTED_CALLBACK_FIRED;

// Both run on the stream's thread, and either may be empty.
struct StatusHooks {
  // Each time the stream opens, and never after a disconnect. Must not block or log.
  std::function<void()> on_open;
  // For every "Executed", before the host is told, with the host's link that the stream began on
  // (link.h), for which alone it may act. It may disconnect. A failure is only logged.
  std::function<Result<>(uint64_t link)> on_executed;
};

struct StatusSchedule {
  Duration first_result_limit = std::chrono::seconds(10);
  // After a stream, and after a failed connection, where it doubles up to `max_retry_delay`.
  Duration retry_delay = std::chrono::seconds(1);
  Duration max_retry_delay = std::chrono::seconds(30);
};

// Starts the thread and returns the outcome of its first attempt; the thread goes on trying after
// a failure. While it runs, a further call starts nothing and answers at once: success when the
// stream has ever been open, and otherwise the latest error.
Result<> subscribe_status_sync(StatusHooks hooks, StatusSchedule schedule = {});

// Never waits. A status that is being handled is handled to its end.
void stop_status_subscription();

}  // namespace zolt::grpc_client
