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
#include "platform/unwind.h"

namespace zolt::grpc_client {
namespace {

constexpr int32_t NO_ALARM = -1;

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
// report that waits for its answer holds no thread, so any number of flows may wait at once. Its
// call is one of `calls_`, which cancels it when the shared client changes, so that nothing waits
// behind a connection that is gone for longer than `OLD_CONNECTION_GRACE`, and the flow's next
// report goes out on the new one only once the report before has ended.
class FlowReports {
 public:
  // Never waits, and takes only this object's lock: the caller may hold its own.
  void post(const std::string& flow, Report report) {
    {
      const std::lock_guard lock(mutex_);
      auto [queue, added] = flows_.try_emplace(flow);
      queue->second.push_back(std::move(report));
      if (!added) return;  // the report in flight sends the next one
    }
    starter_.post([this, flow] { send_next(flow); });
  }

 private:
  // Sends the flow's next report; the flow stays in `flows_` until it has none left.
  void send_next(const std::string& flow) {
    for (;;) {
      Report report;
      {
        const std::lock_guard lock(mutex_);
        std::deque<Report>& waiting = flows_.find(flow)->second;
        report = std::move(waiting.front());
        waiting.pop_front();
      }
      bool started = false;
      try {
        started = send(flow, report);
      } catch (...) {
        platform::pass_thread_end();
        // One that cannot be sent for want of memory is lost alone, with an ERROR line: the
        // flow's next reports go all the same. Once started, its answer sends the next.
        report_job_failure("zolt-reports");
      }
      if (started || !finish(flow)) return;
    }
  }

  // Whether the report's call was started, in which case its answer goes on with the flow.
  bool send(const std::string& flow, Report& report) {
    auto placed = calls_.place();
    if (!placed) {
      if (report.done) report.done(tl::unexpected(placed.error()));
      return false;
    }
    const CallsInFlight::Ticket ticket = placed->ticket;
    std::weak_ptr<ByteStream> call;
    try {
      call = report.send(placed->client, [this, flow, ticket,
                                          done = std::move(report.done)](const Result<>& outcome) {
        calls_.release(ticket);
        try {
          if (done) done(outcome);
        } catch (...) {
          platform::pass_thread_end();
          report_job_failure("zolt-reports");
        }
        if (finish(flow)) send_next(flow);
      });
    } catch (...) {
      calls_.release(ticket);  // so that it holds no place
      throw;
    }
    try {
      calls_.attach(ticket, call);
    } catch (...) {
      platform::pass_thread_end();
      report_job_failure("zolt-reports");
    }
    return true;
  }

  // After a report's outcome was handed over: whether the flow has another to send.
  bool finish(const std::string& flow) {
    const std::lock_guard lock(mutex_);
    const auto queue = flows_.find(flow);
    if (!queue->second.empty()) return true;
    flows_.erase(queue);
    return false;
  }

  // Starts the first report of a flow that had none in flight. Starting a call never waits, but it
  // must not happen under a caller's lock.
  WorkerPool starter_{"zolt-reports", 2};
  CallsInFlight calls_{CallsInFlight::OnChange::Cancel, std::numeric_limits<size_t>::max(),
                       OLD_CONNECTION_GRACE};
  std::mutex mutex_;
  // Only the flows with a report in flight, each with those behind it.
  TextMap<std::deque<Report>> flows_;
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

// Both return the outcome that they logged.
Result<> log_status_change(const std::string& flow, const std::string& status,
                           const CallResult<NotifyFlowStatusChangeResponse>& answer) {
  auto outcome = judge("flow status change", answer);
  if (outcome) ZOLT_DEBUG("OK Flow status change notified: {} = {}", flow, status);
  return outcome;
}

Result<> log_step_end(const ReportedStep& step, int64_t spend_ms,
                      const CallResult<NotifyStepExecutionResponse>& answer) {
  auto outcome = judge("step execution", answer);
  if (outcome) {
    ZOLT_DEBUG("OK Step execution end notified: {} -> step {} ({}), spend={}ms", step.flow,
               step.index, step.name, spend_ms);
  }
  return outcome;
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
  // The server's answer is only logged: the report was made.
  (void)log_status_change(flow, status,
                          client.notify_flow_status_change(status_request(flow, status)));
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
  (void)log_step_end(step, end_ms - start_ms,
                     client.notify_step_execution(step_end_request(step, start_ms, end_ms)));
  return {};
}

// A queued report is made when it is handed over, for the project of that moment: a start-over
// before it leaves does not change what it says.
void notify_flow_status_change_async(std::string flow, std::string status, ReportDone done) {
  const std::string key = flow;
  auto request = status_request(flow, status);
  REPORTS->post(
      key, {.send =
                [request = std::move(request), flow = std::move(flow), status = std::move(status)](
                    const ZoltServiceClient& client, ReportDone answered) {
                  return client.notify_flow_status_change_async(
                      request, [flow, status, answered = std::move(answered)](const auto& answer) {
                        answered(log_status_change(flow, status, answer));
                      });
                },
            .done = std::move(done)});
}

void notify_step_execution_end_async(ReportedStep step, int64_t start_ms, int64_t end_ms,
                                     ReportDone done) {
  const std::string key = step.flow;
  auto request = step_end_request(step, start_ms, end_ms);
  REPORTS->post(key, {.send =
                          [request = std::move(request), step = std::move(step), start_ms, end_ms](
                              const ZoltServiceClient& client, ReportDone answered) {
                            return client.notify_step_execution_async(
                                request, [step, spend = end_ms - start_ms,
                                          answered = std::move(answered)](const auto& answer) {
                                  answered(log_step_end(step, spend, answer));
                                });
                          },
                      .done = std::move(done)});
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
