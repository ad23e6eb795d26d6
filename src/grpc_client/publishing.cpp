/*
 * Sends flow specifications and task events to the server as blocking calls run on `SYNC_RUNTIME`.
 * A flow push is a single call over the shared client. An event goes through a loop that asks for
 * a client, makes the call and decides from the answer whether another attempt follows, so one
 * report may use up to three connections. Failures are logged here and also returned as text.
 */
#include "grpc_client/publishing.h"

#include <optional>

#include "base/clock.h"
#include "grpc_client/link.h"
#include "logger/log.h"

namespace zolt::grpc_client {
namespace {

constexpr uint32_t EVENT_ATTEMPTS = 3;

// Neither code proves that the server missed the event, so a retry may deliver it a second time.
// Any other code ends the report at once.
bool is_retried(const Status& status) {
  return status.code == StatusCode::Unavailable || status.code == StatusCode::Unknown;
}

// False when a disconnect has ended the report, which is then not tried again.
bool pause_after(uint32_t attempt, const EventRetrySchedule& schedule) {
  // The wait grows with the attempt: with the default step of 200 ms it is 200 ms after the first
  // and 400 ms after the second.
  return Blocking::pause(schedule.step * attempt);
}

// The client of one attempt: the shared one first, then fresh connections that are not kept.
// Nothing when the attempt ends before its call; an error when the whole report does.
Result<std::optional<ZoltServiceClient>> attempt_client(uint32_t attempt,
                                                        const EventRetrySchedule& schedule,
                                                        const Budget& connecting) {
  // Without a shared client the first attempt is used up with no call and no pause, and the second
  // begins at once with a connection of its own.
  if (attempt == 1) {
    auto shared = get_client();
    if (shared) return std::optional(*std::move(shared));
    log.warn("[UpdatedEvent] get_client failed: {} - will retry with fresh connection",
             shared.error());
    return std::nullopt;
  }
  const auto address = SERVER_ADDR.get();
  if (!address) return fail("Server address not set");
  auto fresh = ZoltServiceClient::connect(*address, connecting.left());
  if (fresh) {
    log.info("[UpdatedEvent] Reconnected successfully (attempt {})", attempt);
    return std::optional(*std::move(fresh));
  }
  // The last attempt must end in a client or an error, never in nothing: the loop in
  // `updated_event` has no bound of its own and would go on to a fourth.
  if (attempt == EVENT_ATTEMPTS) {
    log.error("[UpdatedEvent] Failed to connect after {} attempts: {}", EVENT_ATTEMPTS,
              fresh.error());
    return fail("Failed to connect: {}", fresh.error());
  }
  log.warn("[UpdatedEvent] Failed to connect (attempt {}/{}): {} - Retrying...", attempt,
           EVENT_ATTEMPTS, fresh.error());
  if (!pause_after(attempt, schedule)) return fail("Failed to connect: {}", fresh.error());
  return std::nullopt;
}

Result<> updated_event(const UpdatedEventRequest& request, const EventRetrySchedule& schedule) {
  // The fresh connections of all the attempts share it.
  const Budget connecting(FRESH_CONNECT_LIMIT);
  // Ends only by a return. A `continue` is reached only below `EVENT_ATTEMPTS`, both here and
  // after an attempt that got no client.
  for (uint32_t attempt = 1;; ++attempt) {
    ZOLT_ASSIGN(const auto client, attempt_client(attempt, schedule, connecting));
    if (!client) continue;

    const auto answer = client->updated_event(request);
    if (!answer) {
      if (is_retried(answer.error()) && attempt < EVENT_ATTEMPTS) {
        log.warn("[UpdatedEvent] RPC failed (attempt {}/{}): {} - Reconnecting and retrying...",
                 attempt, EVENT_ATTEMPTS, answer.error());
        if (pause_after(attempt, schedule)) continue;
        // A disconnect during the pause returns the error of the call that had just failed, which
        // was logged only as a warning.
        return fail("UpdatedEvent RPC failed: {}", answer.error());
      }
      log.error("[UpdatedEvent] RPC failed after {} attempts: {}", attempt, answer.error());
      return fail("UpdatedEvent RPC failed: {}", answer.error());
    }
    // The call itself worked and the server said no, so this returns even on the first attempt.
    if (!answer->success()) {
      log.error("[UpdatedEvent] Server returned error: {}", answer->message());
      return fail("Failed to update event: {}", answer->message());
    }
    if (attempt > 1) {
      log.info("[UpdatedEvent] OK Succeeded on attempt {}/{}: task_id={}, category={}, status={}",
               attempt, EVENT_ATTEMPTS, request.task_id(), request.category(), request.status());
    } else {
      ZOLT_DEBUG("[gRPC] Updated event: task_id={}, category={}, status={}", request.task_id(),
                 request.category(), request.status());
    }
    return {};
  }
}

}  // namespace

Result<> push_flow_sync(const std::string& repo, const std::string& flow,
                        const std::string& spec_json) {
  // The lambda may capture by reference because `run` returns only once it has finished.
  return SYNC_RUNTIME.run([&]() -> Result<> {
    ZOLT_ASSIGN(const auto client, get_client());
    PushFlowRequest request;
    // A missing project name does not stop a push, which then carries an empty one;
    // `updated_event_sync` fails in that case.
    request.set_project_name(get_project_name().value_or(""));
    request.set_repo(repo);
    request.set_flow_name(flow);
    request.set_spec(spec_json);

    const auto reply = client.push_flow(request);
    if (!reply) return push_rpc_failed("PushFlow", reply.error(), repo);
    ZOLT_DEBUG("PushFlow RPC response received");
    if (!reply->success()) {
      log.error("Failed to push flow: {}", reply->message());
      return fail("Failed to push flow: {}", reply->message());
    }
    log.info("OK Flow pushed successfully: {}", reply->message());
    return {};
  });
}

// The log gets the `diagnostic` form of the status and the caller the `display` form. `repo`
// serves only to complete the suggested command.
Result<> push_rpc_failed(std::string_view call, const Status& status, const std::string& repo) {
  log.error("{} RPC failed: {}", call, status.diagnostic());
  log.error("Error kind: {}", code_description(status.code));
  log.error("This usually means:");
  log.error("  1. Zolt server stopped after Health check");
  log.error("  2. Zolt server not fully initialized");
  log.error("  3. Network connection interrupted");
  log.error("Try:");
  log.error("  - Restart zolt server: zolt run {}", repo);
  log.error("  - Check zolt server logs");
  log.error("  - Verify server is listening on correct port");
  return fail("{} RPC failed: {}", call, status.display());
}

Result<> updated_event_sync(const std::string& task_id, const std::string& category, int32_t status,
                            const std::string& details, EventRetrySchedule schedule) {
  return SYNC_RUNTIME.run([&]() -> Result<> {
    // Every attempt sends the same request, its time included.
    UpdatedEventRequest request;
    request.set_timestamp(now_ns());
    const auto project = get_project_name();
    // Checked before the first attempt, so nothing is sent and no connection is tried without a
    // project.
    if (!project) return fail("Project name not set");
    request.set_project_name(*project);
    request.set_task_id(task_id);
    request.set_category(category);
    request.set_status(status);
    request.set_event_data(details);
    return updated_event(request, schedule);
  });
}

int64_t now_ns() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  using Wide = std::chrono::duration<long double, std::nano>;
  // Compared in floating point, since converting a clock with coarser ticks to 64-bit nanoseconds
  // could overflow before the test. The limit, 2^63 - 1 ns, is reached about 292 years after 1970.
  if (Wide(since_epoch) > Wide(std::chrono::nanoseconds::max())) return 0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
}

}  // namespace zolt::grpc_client
