#include "grpc_client/notifications.h"

#include <deque>
#include <limits>
#include <mutex>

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

// Reports of one flow leave one at a time, in the order handed over; those of different flows do
// not wait for each other, since a call has no deadline and one server answer may never come. A
// flow has at most one report in the pool at a time and holds no thread while it has nothing to
// send, so 1,000 reporting flows share the pool's threads.
class FlowReports {
 public:
  static constexpr size_t MAX_THREADS = 512;

  void post(const std::string& flow, Job report) {
    {
      const std::lock_guard lock(mutex_);
      auto [queue, added] = queues_.try_emplace(flow);
      queue->second.push_back(std::move(report));
      if (!added) return;  // its report in the pool posts the next one
    }
    pool_.post([this, flow] { send_next(flow); });
  }

 private:
  // The report in front stays in its queue while it is sent, which marks the flow as busy.
  void send_next(const std::string& flow) {
    Job report;
    {
      const std::lock_guard lock(mutex_);
      report = std::move(queues_.find(flow)->second.front());
    }
    report();
    report = nullptr;
    {
      const std::lock_guard lock(mutex_);
      const auto queue = queues_.find(flow);
      queue->second.pop_front();
      if (queue->second.empty()) {
        queues_.erase(queue);
        return;
      }
    }
    pool_.post([this, flow] { send_next(flow); });
  }

  WorkerPool pool_{"zolt-reports", MAX_THREADS};
  std::mutex mutex_;
  TextMap<std::deque<Job>> queues_;  // only the flows with a report in the pool
};

constinit Lazy<FlowReports> REPORTS;

void queue_report(const std::string& flow, std::function<Result<>()> report, ReportDone done) {
  REPORTS->post(flow, [report = std::move(report), done = std::move(done)] {
    const Result<> outcome = report();
    if (done) done(outcome);
  });
}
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
  NotifyFlowStatusChangeRequest request;
  request.set_project_name(get_project_name().value_or(""));
  request.set_flow_name(flow);
  request.set_status(status);
  if (judge("flow status change", client.notify_flow_status_change(request))) {
    ZOLT_DEBUG("OK Flow status change notified: {} = {}", flow, status);
  }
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
  auto request = step_request(step);
  request.set_start_time_ms(start_ms);
  request.set_end_time_ms(end_ms);
  request.set_spend_ms(end_ms - start_ms);
  if (judge("step execution", client.notify_step_execution(request))) {
    ZOLT_DEBUG("OK Step execution end notified: {} -> step {} ({}), spend={}ms", step.flow,
               step.index, step.name, request.spend_ms());
  }
  return {};
}

void notify_flow_status_change_async(std::string flow, std::string status, ReportDone done) {
  const std::string key = flow;
  queue_report(
      key,
      [flow = std::move(flow), status = std::move(status)] {
        return notify_flow_status_change(flow, status);
      },
      std::move(done));
}

void notify_step_execution_end_async(ReportedStep step, int64_t start_ms, int64_t end_ms,
                                     ReportDone done) {
  const std::string key = step.flow;
  queue_report(
      key,
      [step = std::move(step), start_ms, end_ms] {
        return notify_step_execution_end(step, start_ms, end_ms);
      },
      std::move(done));
}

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
