// One-way reports to the server, each one attempt over the shared client. Without that client each
// fails with "gRPC client not initialized" and does nothing else. Safe from any thread; the `_sync`
// forms take their turn on `SYNC_RUNTIME`.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"
#include "base/workers.h"

namespace zolt::grpc_client {

inline constexpr Duration OLD_CONNECTION_GRACE = std::chrono::seconds(5);

// The step that a report is about. Nothing in it is checked.
struct ReportedStep {
  std::string flow;
  int32_t index = 0;
  std::string name;
};

// These only log a report that is refused or lost.
Result<> notify_flow_status_change(const std::string& flow, const std::string& status);
Result<> notify_step_execution_sync(const ReportedStep& step);
Result<> notify_step_execution_end(const ReportedStep& step, int64_t start_ms, int64_t end_ms);

// The same two without waiting. Each flow has a queue of its own, whose reports leave one at a time
// in the order handed over, so that the server's last word on a flow is its last status; the
// queues of different flows never wait for each other, and a report that waits for its answer
// holds no thread. A report that waits for its answer when the shared client changes
// (`set_shared_client`) is left `OLD_CONNECTION_GRACE` to end on its connection, and the flow's
// next report waits for it that long at most, so that the server never has the next before it has
// answered the one before, or that time has passed; then it is cancelled, and the flow's next
// report goes out on the shared client of the moment. `done` gets the outcome once, on a thread of
// the library, where it may log: the failure that was logged when the server refused it or it got
// no answer, that cancellation among them. These never block and
// take only a lock of their own, which is held for no call: they may be called under any lock of
// the caller's.
using ReportDone = std::function<void(const Result<>&)>;
void notify_flow_status_change_async(std::string flow, std::string status, ReportDone done = {});
void notify_step_execution_end_async(ReportedStep step, int64_t start_ms, int64_t end_ms,
                                     ReportDone done = {});

// The rest fail when it is refused or lost.
// A positive code sets that alarm, -9999 clears all, and another negative code clears its opposite.
Result<> notify_step_alarm_sync(const ReportedStep& step, int32_t code);
Result<> notify_step_alarm_set_sync(const ReportedStep& step, int32_t code);
Result<> notify_step_alarm_clear_specific_sync(const ReportedStep& step, int32_t code);
Result<> notify_step_alarm_clear_all_sync(const ReportedStep& step);
// Also writes the alert into the flow's log.
Result<> notify_step_alert_sync(const ReportedStep& step, const std::string& text);

Result<> send_local_message_sync(const std::string& text);

}  // namespace zolt::grpc_client
