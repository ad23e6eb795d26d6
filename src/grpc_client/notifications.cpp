#include "grpc_client/notifications.h"

#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/guarded.h"
#include "base/text_map.h"
#include "base/workers.h"
#include "grpc_client/link.h"
#include "logger/csv_logs.h"
#include "logger/log.h"

namespace zolt::grpc_client {
namespace {

constexpr int32_t NO_ALARM = -1;

// The reason given for a report that was sent on a connection that has gone: the server may have
// taken it, but no answer will be heard.
constexpr const char* LOST_WITH_ITS_CONNECTION =
    "the connection that it was sent on was closed or replaced before the server answered";

void give_up(const std::weak_ptr<ByteStream>& call) {
  if (const auto live = call.lock()) {
    live->cancel_with({StatusCode::Cancelled, LOST_WITH_ITS_CONNECTION});
  }
}

// Starts one report's call on `client`. `answered` runs once, on a thread of the library, with the
// outcome for the report's `done`, after the answer was logged.
using SendReport =
    std::function<std::weak_ptr<ByteStream>(const ZoltServiceClient& client, ReportDone answered)>;

struct Report {
  SendReport send;
  ReportDone done;
};

// Reports of one flow leave one at a time, in the order handed over; those of different flows do
// not wait for each other, since a call has no deadline and one server answer may never come. A
// report that waits for its answer holds no thread, so any number of flows may wait at once, and
// when the shared client changes, the calls still waiting on the old one are cancelled, so that
// nothing waits behind a connection that is gone.
class FlowReports {
 public:
  // Never waits, and takes only this object's lock: the caller may hold its own.
  void post(const std::string& flow, Report report) {
    {
      const std::lock_guard lock(mutex_);
      auto [queue, added] = flows_.try_emplace(flow);
      queue->second.waiting.push_back(std::move(report));
      if (!added) return;  // the report in flight sends the next one
    }
    starter_.post([this, flow] { send_next(flow); });
  }

  // For a change of the shared client, after it was stored.
  void cancel_calls_in_flight() {
    std::vector<std::weak_ptr<ByteStream>> calls;
    {
      const std::lock_guard lock(mutex_);
      ++connection_;
      for (auto& [flow, queue] : flows_) calls.push_back(std::exchange(queue.call, {}));
    }
    for (const auto& call : calls) give_up(call);
  }

 private:
  struct Queue {
    std::deque<Report> waiting;  // behind the one in flight
    uint64_t ticket = 0;         // of the one in flight
    std::weak_ptr<ByteStream> call;
  };

  // Sends the flow's next report; the flow stays in `flows_` until it has none left.
  void send_next(const std::string& flow) {
    for (;;) {
      Report report;
      uint64_t ticket = 0;
      uint64_t connection = 0;
      {
        const std::lock_guard lock(mutex_);
        Queue& queue = flows_.find(flow)->second;
        report = std::move(queue.waiting.front());
        queue.waiting.pop_front();
        queue.ticket = ticket = ++tickets_;
        connection = connection_;
      }
      // Taken after `connection`: a client that changes from here on cancels this call.
      const auto client = get_client();
      if (!client) {
        if (report.done) report.done(tl::unexpected(client.error()));
        if (!finish(flow)) return;
        continue;
      }
      const auto call = report.send(
          *client, [this, flow, done = std::move(report.done)](const Result<>& outcome) {
            if (done) done(outcome);
            if (finish(flow)) send_next(flow);
          });
      watch(flow, ticket, connection, call);
      return;
    }
  }

  // Makes `call` the one that a change of client cancels, or cancels it when a change came since
  // its client was taken.
  void watch(const std::string& flow, uint64_t ticket, uint64_t connection,
             const std::weak_ptr<ByteStream>& call) {
    {
      const std::lock_guard lock(mutex_);
      Queue* const queue = find_value(flows_, flow);
      // Its answer may have come already, and the next report be in flight.
      if (queue == nullptr || queue->ticket != ticket) return;
      if (connection == connection_) {
        queue->call = call;
        return;
      }
    }
    give_up(call);
  }

  // After a report's outcome was handed over: whether the flow has another to send.
  bool finish(const std::string& flow) {
    const std::lock_guard lock(mutex_);
    const auto queue = flows_.find(flow);
    queue->second.ticket = 0;
    queue->second.call.reset();
    if (!queue->second.waiting.empty()) return true;
    flows_.erase(queue);
    return false;
  }

  // Starts the first report of a flow that had none in flight. Starting a call never waits, but it
  // must not happen under a caller's lock.
  WorkerPool starter_{"zolt-reports", 2};
  std::mutex mutex_;
  TextMap<Queue> flows_;  // only the flows with a report in flight
  uint64_t tickets_ = 0;
  uint64_t connection_ = 0;  // counts the changes of the shared client
};

constinit Lazy<FlowReports> REPORTS;

// The server reads it as "clear every alarm of this step".
constexpr int32_t ALARM_CLEAR_ALL = -9999;

NotifyStepExecutionRequest step_request(const ReportedStep& step, int32_t alarm = NO_ALARM) {
  NotifyStepExecutionRequest request;
  request.set_project_name(get_project_name().value_or(""));
  request.set_flow_name(step.flow);
  request.set_step_index(step.index);
  request.set_step_name(step.name);
  request.set_alarm_code(alarm);
  return request;
}

// Warns of a report of `what` that was refused or lost, and fails with the same text.
template <class Response>
Result<> judge(std::string_view what, const CallResult<Response>& answer) {
  if (answer && answer->success()) return {};
  const auto failure = answer ? fail("Failed to notify {}: {}", what, answer->message())
                              : fail("Failed to notify {} via gRPC: {}", what, answer.error());
  log.warn("{}", failure.value());
  return failure;
}

NotifyFlowStatusChangeRequest status_request(const std::string& flow, const std::string& status) {
  NotifyFlowStatusChangeRequest request;
  request.set_project_name(get_project_name().value_or(""));
  request.set_flow_name(flow);
  request.set_status(status);
  return request;
}

NotifyStepExecutionRequest step_end_request(const ReportedStep& step, int64_t start_ms,
                                            int64_t end_ms) {
  auto request = step_request(step);
  request.set_start_time_ms(start_ms);
  request.set_end_time_ms(end_ms);
  request.set_spend_ms(end_ms - start_ms);
  return request;
}

void log_status_change(const std::string& flow, const std::string& status,
                       const CallResult<NotifyFlowStatusChangeResponse>& answer) {
  if (judge("flow status change", answer)) {
    ZOLT_DEBUG("OK Flow status change notified: {} = {}", flow, status);
  }
}

void log_step_end(const ReportedStep& step, int64_t spend_ms,
                  const CallResult<NotifyStepExecutionResponse>& answer) {
  if (judge("step execution", answer)) {
    ZOLT_DEBUG("OK Step execution end notified: {} -> step {} ({}), spend={}ms", step.flow,
               step.index, step.name, spend_ms);
  }
}

Result<> notify_step_alarm(const ReportedStep& step, int32_t wire_code) {
  return SYNC_RUNTIME.run([&]() -> Result<> {
    ZOLT_ASSIGN(const auto client, get_client());
    ZOLT_TRY(judge("step alarm", client.notify_step_execution(step_request(step, wire_code))));
    ZOLT_DEBUG("OK Step alarm notified: {} -> step {} ({}), alarm_code: {}", step.flow, step.index,
               step.name, wire_code);
    return {};
  });
}

}  // namespace

Result<> notify_flow_status_change(const std::string& flow, const std::string& status) {
  ZOLT_ASSIGN(const auto client, get_client());
  log_status_change(flow, status, client.notify_flow_status_change(status_request(flow, status)));
  return {};
}

Result<> notify_step_execution_sync(const ReportedStep& step) {
  return SYNC_RUNTIME.run([&]() -> Result<> {
    ZOLT_ASSIGN(const auto client, get_client());
    auto request = step_request(step);
    request.set_start_time_ms(now_ms());
    if (judge("step execution", client.notify_step_execution(request))) {
      ZOLT_DEBUG("OK Step execution notified: {} -> step {} ({})", step.flow, step.index,
                 step.name);
    }
    return {};
  });
}

Result<> notify_step_execution_end(const ReportedStep& step, int64_t start_ms, int64_t end_ms) {
  ZOLT_ASSIGN(const auto client, get_client());
  log_step_end(step, end_ms - start_ms,
               client.notify_step_execution(step_end_request(step, start_ms, end_ms)));
  return {};
}

void notify_flow_status_change_async(std::string flow, std::string status, ReportDone done) {
  const std::string key = flow;
  REPORTS->post(key, {.send =
                          [flow = std::move(flow), status = std::move(status)](
                              const ZoltServiceClient& client, ReportDone answered) {
                            return client.notify_flow_status_change_async(
                                status_request(flow, status),
                                [flow, status, answered = std::move(answered)](const auto& answer) {
                                  log_status_change(flow, status, answer);
                                  answered({});
                                });
                          },
                      .done = std::move(done)});
}

void notify_step_execution_end_async(ReportedStep step, int64_t start_ms, int64_t end_ms,
                                     ReportDone done) {
  const std::string key = step.flow;
  REPORTS->post(key, {.send =
                          [step = std::move(step), start_ms, end_ms](
                              const ZoltServiceClient& client, ReportDone answered) {
                            return client.notify_step_execution_async(
                                step_end_request(step, start_ms, end_ms),
                                [step, spend = end_ms - start_ms,
                                 answered = std::move(answered)](const auto& answer) {
                                  log_step_end(step, spend, answer);
                                  answered({});
                                });
                          },
                      .done = std::move(done)});
}

void cancel_reports_in_flight() { REPORTS->cancel_calls_in_flight(); }

Result<> notify_step_alarm_sync(const ReportedStep& step, int32_t code) {
  if (code == 0) return fail("Invalid alarm_code: {}", code);
  if (code > 0) return notify_step_alarm_set_sync(step, code);
  // The lowest code has no opposite, and is refused as it stands.
  const bool lowest = code == std::numeric_limits<int32_t>::min();
  return notify_step_alarm_clear_specific_sync(step, lowest ? code : -code);
}

Result<> notify_step_alarm_set_sync(const ReportedStep& step, int32_t code) {
  if (code <= 0) return fail("Alarm code must be positive for alarm set operation");
  return notify_step_alarm(step, code);
}

Result<> notify_step_alarm_clear_specific_sync(const ReportedStep& step, int32_t code) {
  if (code <= 0) return fail("Alarm code must be positive for clear specific operation");
  return notify_step_alarm(step, -code);
}

Result<> notify_step_alarm_clear_all_sync(const ReportedStep& step) {
  return notify_step_alarm(step, ALARM_CLEAR_ALL);
}

Result<> notify_step_alert_sync(const ReportedStep& step, const std::string& text) {
  return SYNC_RUNTIME.run([&]() -> Result<> {
    ZOLT_ASSIGN(const auto client, get_client());
    auto request = step_request(step);
    request.set_message(text);
    logger::write_step_alert_log(request.project_name(), step.flow, step.index, step.name, text);
    ZOLT_ASSIGN(const auto answer,
                client.notify_step_execution(request).map_error(&Status::display));
    if (!answer.success()) return fail("{}", answer.message());
    return {};
  });
}

Result<> send_local_message_sync(const std::string& text) {
  return SYNC_RUNTIME.run([&]() -> Result<> {
    ZOLT_ASSIGN(const auto client, get_client());
    SendLocalMessageRequest request;
    request.set_project_name(get_project_name().value_or(""));
    request.set_message(text);
    ZOLT_ASSIGN(const auto answer, client.send_local_message(request).map_error(&Status::display));
    if (!answer.success()) return fail("Failed to send local message: {}", answer.message());
    return {};
  });
}

}  // namespace zolt::grpc_client
