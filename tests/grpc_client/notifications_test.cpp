/*
 * Checks how step reports, alarms, alerts, flow statuses and local messages travel from the caller
 * to the server, and what the caller, the log and the flow's log on disk learn of the outcome. The
 * synchronous calls return their result directly. The asynchronous ones are queued by flow and
 * hand theirs to an optional callback, so these tests hold a call inside the server's handler and
 * look at what happens to the reports behind it. What the handlers and callbacks share with a test
 * is static or held by shared pointers, because the server belongs to the fixture and outlives the
 * test's body.
 */
#include "grpc_client/notifications.h"

#include <atomic>
#include <limits>
#include <memory>

#include <gmock/gmock.h>

#include "base/clock.h"
#include "base/scope_exit.h"
#include "connected.h"
#include "logger/log_folder.h"
#include "support/files.h"
#include "support/host_log.h"
#include "support/process_counts.h"

namespace zolt::grpc_client {
namespace {

using standin::Method;
using standin::Reply;
using test::LOG_LINES;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

// A negative index and an empty name are unusual on purpose: both must reach the server and the
// flow's log unchanged.
const ReportedStep STEP{.flow = "load", .index = -2, .name = ""};

// The tests look at both ends of a report: what the server received, and what was written to the
// log folder of flow "load" in project "press".
class Notifications : public ConnectedClient {
 protected:
  std::vector<NotifyStepExecutionRequest> step_reports() const {
    return server_.received<NotifyStepExecutionRequest>(Method::NotifyStepExecution);
  }
  std::string flow_log() const {
    return test::read_folder(logger::logs_folder() / "flows" / "press" / "load");
  }
};

TEST_F(Notifications, EachKindOfStepReportFillsItsOwnFields) {
  // The start time is taken inside the call, so it can only be bounded by a reading before and one
  // after.
  const int64_t before = now_ms();
  ASSERT_TRUE(notify_step_execution_sync(STEP));
  // The end lies before the start, as after a clock that was set back. The duration is sent as 3 -
  // 5 = -2 and is not clamped to zero.
  ASSERT_TRUE(notify_step_execution_end(STEP, 5, 3));
  ASSERT_TRUE(notify_step_alarm_sync(STEP, 7));
  ASSERT_TRUE(notify_step_alert_sync(STEP, "door open"));

  const auto reports = step_reports();
  ASSERT_EQ(reports.size(), 4u);
  for (const auto& report : reports) {
    EXPECT_EQ(report.project_name(), "press");
    EXPECT_EQ(report.flow_name(), "load");
    EXPECT_EQ(report.step_index(), -2);
    EXPECT_EQ(report.step_name(), "");
  }
  EXPECT_GE(reports[0].start_time_ms(), before);
  EXPECT_LE(reports[0].start_time_ms(), now_ms());
  // The start time differs from run to run, so the text says merely whether it is set. Starts and
  // ends carry a start time and alarms and alerts do not; reports without an alarm carry the code
  // -1.
  const auto fields = [](const NotifyStepExecutionRequest& report) {
    return fmt::format("{} {} {} '{}' {}", report.start_time_ms() != 0, report.end_time_ms(),
                       report.spend_ms(), report.message(), report.alarm_code());
  };
  EXPECT_EQ(fields(reports[0]), "true 0 0 '' -1");
  EXPECT_EQ(fields(reports[1]), "true 3 -2 '' -1");
  EXPECT_EQ(reports[1].start_time_ms(), 5);
  EXPECT_EQ(fields(reports[2]), "false 0 0 '' 7");
  EXPECT_EQ(fields(reports[3]), "false 0 0 'door open' -1");
  // Besides the message to the server, an alert leaves a row in the flow's own log.
  EXPECT_THAT(flow_log(), HasSubstr("STEP,Step -2 (),ALERT,-,door open"));
  EXPECT_THAT(LOG_LINES->items(), IsEmpty());
}

TEST_F(Notifications, AlarmCodesBecomeWireCodesOrAreRefusedBeforeAnythingElse) {
  // A row with a wire code expects that code to be sent, and a row without one expects its
  // refusal. The general operation passes negative codes on as they are, while the clearing one
  // takes 9999 and sends -9999. The smallest int32_t has no positive counterpart, so it is
  // refused.
  const struct {
    Result<> (*operation)(const ReportedStep&, int32_t);
    int32_t code;
    std::optional<int32_t> wire;
    std::string refusal;
  } cases[] = {
      {notify_step_alarm_sync, 5, 5, ""},
      {notify_step_alarm_sync, -5, -5, ""},
      {notify_step_alarm_sync, -9999, -9999, ""},
      {notify_step_alarm_sync, 0, {}, "Invalid alarm_code: 0"},
      {notify_step_alarm_sync,
       std::numeric_limits<int32_t>::min(),
       {},
       "Alarm code must be positive for clear specific operation"},
      {notify_step_alarm_set_sync, 0, {}, "Alarm code must be positive for alarm set operation"},
      {notify_step_alarm_set_sync, -3, {}, "Alarm code must be positive for alarm set operation"},
      {notify_step_alarm_clear_specific_sync, 1, -1, ""},
      {notify_step_alarm_clear_specific_sync, 9999, -9999, ""},
      {notify_step_alarm_clear_specific_sync,
       -1,
       {},
       "Alarm code must be positive for clear specific operation"},
  };
  for (const bool connected : {true, false}) {
    // The second round runs without a client. Valid codes now fail for want of one, but invalid
    // codes keep their own message, which shows that the code is checked first.
    if (!connected) GRPC_CLIENT.set({});
    for (const auto& [operation, code, wire, refusal] : cases) {
      SCOPED_TRACE(code);
      // Calls of earlier rows are dropped, so the count of one below belongs to this row alone.
      server_.forget_calls();
      const auto sent = operation(STEP, code);
      if (wire && connected) {
        ASSERT_TRUE(sent);
        ASSERT_EQ(step_reports().size(), 1u);
        EXPECT_EQ(step_reports()[0].alarm_code(), *wire);
      } else {
        EXPECT_EQ(sent.error(), wire ? "gRPC client not initialized" : refusal);
        EXPECT_THAT(server_.calls(), IsEmpty());
      }
    }
  }
  EXPECT_TRUE(notify_step_alarm_clear_all_sync(STEP).error() == "gRPC client not initialized");
  EXPECT_THAT(LOG_LINES->items(), IsEmpty());
}

TEST_F(Notifications, WithoutAClientNothingIsSentOrLogged) {
  GRPC_CLIENT.set({});
  // The calls are all made while the list is built, and the loop then reads their results.
  for (const auto& sent : {notify_step_execution_sync(STEP), notify_step_execution_end(STEP, 1, 2),
                           notify_step_alert_sync(STEP, "x"),
                           notify_flow_status_change("f", "idle"), send_local_message_sync("m")}) {
    EXPECT_EQ(sent.error(), "gRPC client not initialized");
  }
  EXPECT_THAT(server_.calls(), IsEmpty());
  EXPECT_THAT(LOG_LINES->items(), IsEmpty());
  // Without a client even the alert writes no row to the flow's log, in contrast to one that was
  // tried and not delivered.
  EXPECT_EQ(flow_log(), "");
}

// Starts, ends and status changes only log a refusal; alarms and alerts fail with it.
TEST_F(Notifications, ARefusedReportIsLoggedOrFailsByItsKind) {
  // An empty reason is still a refusal. The alarm's error is then the bare prefix with its
  // trailing space, and the alert, which passes on the server's words without a prefix, fails with
  // an empty text.
  server_.answer(Method::NotifyStepExecution, Reply::refusal(""));
  server_.answer(Method::NotifyFlowStatusChange, Reply::refusal("busy"));
  server_.answer(Method::SendLocalMessage, Reply::refusal("rule 4"));
  EXPECT_TRUE(notify_step_execution_sync(STEP));
  EXPECT_TRUE(notify_step_execution_end(STEP, 1, 2));
  EXPECT_TRUE(notify_flow_status_change("load", "executing"));
  EXPECT_EQ(notify_step_alarm_sync(STEP, 4).error(), "Failed to notify step alarm: ");
  EXPECT_EQ(notify_step_alert_sync(STEP, "x").error(), "");
  EXPECT_EQ(send_local_message_sync("set a b 1").error(), "Failed to send local message: rule 4");
  // The alarm is both logged and returned as an error. The alert and the local message are missing
  // here, because their failure goes to the caller alone.
  EXPECT_THAT(LOG_LINES->items(), ElementsAre("WARNING Failed to notify step execution: ",
                                              "WARNING Failed to notify step execution: ",
                                              "WARNING Failed to notify flow status change: busy",
                                              "WARNING Failed to notify step alarm: "));
}

TEST_F(Notifications, AnUndeliveredReportIsLoggedOrFailsByItsKind) {
  server_.stop();
  EXPECT_TRUE(notify_step_execution_sync(STEP));
  EXPECT_TRUE(notify_flow_status_change("load", "executing"));
  const auto alarm = notify_step_alarm_clear_all_sync(STEP);
  EXPECT_THAT(alarm.error(),
              StartsWith("Failed to notify step alarm via gRPC: status: Unavailable"));
  EXPECT_THAT(notify_step_alert_sync(STEP, "x").error(), StartsWith("status: Unavailable"));
  EXPECT_THAT(send_local_message_sync("m").error(), StartsWith("status: Unavailable"));
  // The alarm's line has to repeat the returned error word for word. Start and status reports
  // returned success above, so these lines are the sole trace of their loss.
  EXPECT_THAT(
      LOG_LINES->items(),
      ElementsAre(StartsWith("WARNING Failed to notify step execution via gRPC: status: Unavail"),
                  StartsWith("WARNING Failed to notify flow status change via gRPC: status: "),
                  "WARNING " + alarm.error()));
  // The row is written although the server never got the alert.
  EXPECT_THAT(flow_log(), HasSubstr("ALERT,-,x"));

  // The shared client is kept, and reconnects.
  server_.start();
  // Repeated until it succeeds, since reconnecting may take longer than the first call after the
  // restart.
  EXPECT_TRUE(test::eventually([] { return send_local_message_sync("m").has_value(); }));
}

TEST_F(Notifications, QueuedReportsLeaveOneAtATimeInOrder) {
  static constinit Lazy<test::Recorder<std::string>> events;
  server_.handle<NotifyFlowStatusChangeRequest>(Method::NotifyFlowStatusChange,
                                                [](const NotifyFlowStatusChangeRequest& request) {
                                                  events->add("begin " + request.status());
                                                  // The first report is held in the handler until the
                                                  // test lets it go. If the queue sent reports side by
                                                  // side, the step or the second status would show up
                                                  // before "end executing".
                                                  if (request.status() == "executing")
                                                    static_cast<void>(events->wait_for("released"));
                                                  events->add("end " + request.status());
                                                  return Reply::success();
                                                });
  server_.handle<NotifyStepExecutionRequest>(
      Method::NotifyStepExecution, [](const NotifyStepExecutionRequest& request) {
        // The step is known by its duration: 3 - 1 gives "step 2".
        events->add(fmt::format("step {}", request.spend_ms()));
        return Reply::success();
      });

  notify_flow_status_change_async("load", "executing");
  notify_step_execution_end_async(STEP, 1, 3);
  notify_flow_status_change_async("load", "success", [](const Result<>& outcome) {
    events->add(outcome ? "done" : outcome.error());
  });
  // The callers did not wait for the server.
  ASSERT_TRUE(events->wait_for("begin executing"));
  events->add("released");
  // Status changes and step ends go to different methods, yet reports of one flow share a single
  // order. The callback comes last, after the server has finished with its report.
  EXPECT_THAT(events->wait_for_count(7),
              ElementsAre("begin executing", "released", "end executing", "step 2", "begin success",
                          "end success", "done"));
}

// A report says the project of the moment it was made, also when it leaves after a start-over.
TEST_F(Notifications, AQueuedReportKeepsTheProjectItWasMadeFor) {
  const auto release = std::make_shared<test::Latch>(1);
  server_.handle<NotifyFlowStatusChangeRequest>(
      Method::NotifyFlowStatusChange, [release](const NotifyFlowStatusChangeRequest& request) {
        if (request.status() == "executing") release->wait();
        return Reply::success();
      });
  notify_flow_status_change_async("load", "executing");
  // The first report must be inside the handler before the others are made. They are then certain
  // to be still queued when the project changes.
  ASSERT_TRUE(server_.wait_for_calls(Method::NotifyFlowStatusChange));
  notify_flow_status_change_async("load", "success");
  notify_step_execution_end_async(STEP, 1, 3);
  PROJECT_NAME.set("other");
  release->count_down();
  // The step's report is the last in the flow's queue, so once it has arrived both status reports
  // have arrived too, and they can be read without another wait.
  ASSERT_EQ(server_.wait_for<NotifyStepExecutionRequest>(Method::NotifyStepExecution).size(), 1u);
  const auto reports =
      server_.received<NotifyFlowStatusChangeRequest>(Method::NotifyFlowStatusChange);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].project_name(), "press");
  EXPECT_EQ(step_reports()[0].project_name(), "press");
  PROJECT_NAME.set("press");
}

// Each report's `done` hears what was logged: the server's refusal, or the status of a failed call.
TEST_F(Notifications, AReportsDoneHearsHowTheServerAnswered) {
  const struct {
    Reply reply;
    std::string status_outcome;
    std::string step_outcome;
  } cases[] = {
      {Reply::success(), "sent", "sent"},
      {Reply::refusal("busy"), "Failed to notify flow status change: busy",
       "Failed to notify step execution: busy"},
      {Reply::status(9, "no"),
       "Failed to notify flow status change via gRPC: status: FailedPrecondition, message: \"no\"",
       "Failed to notify step execution via gRPC: status: FailedPrecondition, message: \"no\""},
  };
  for (const auto& [reply, status_outcome, step_outcome] : cases) {
    SCOPED_TRACE(status_outcome);
    server_.answer(Method::NotifyFlowStatusChange, reply);
    server_.answer(Method::NotifyStepExecution, reply);
    // Each case has its own recorder, held by the callbacks as well, so a late outcome cannot land
    // in the next case or in a destroyed object.
    const auto outcomes = std::make_shared<test::Recorder<std::string>>();
    const auto record = [outcomes](const Result<>& outcome) {
      outcomes->add(outcome ? "sent" : outcome.error());
    };
    notify_flow_status_change_async("load", "executing", record);
    notify_step_execution_end_async(STEP, 1, 3, record);
    // Both reports are of flow "load", so the status outcome is certain to come before the step's.
    EXPECT_THAT(outcomes->wait_for_count(2),
                ElementsAre(StartsWith(status_outcome), StartsWith(step_outcome)));
  }
}

// A new connection without a disconnect: the report that waits on the old one is left its time to
// end there, and the flow's next report waits for it. A server that answers within that time has
// the two in their order; one that does not has the first given up, and then the next.
TEST_F(Notifications, AReportWaitingOnAReplacedConnectionEndsBeforeTheNext) {
  const auto gate = std::make_shared<test::Latch>(1);
  const auto received = std::make_shared<test::Recorder<std::string>>();
  server_.handle<NotifyFlowStatusChangeRequest>(
      Method::NotifyFlowStatusChange,
      [gate, received](const NotifyFlowStatusChangeRequest& request) {
        received->add("begin " + request.status());
        if (request.status() == "executing") gate->wait();
        received->add("end " + request.status());
        return Reply::success();
      });
  // Opens the gate also when an assertion leaves the test early; the handler would otherwise stay
  // blocked while the server is torn down.
  const ScopeExit release([&] { gate->count_down(); });
  const auto outcomes = std::make_shared<test::Recorder<std::string>>();
  const auto record = [outcomes](const Result<>& outcome) {
    outcomes->add(outcome ? "sent" : outcome.error());
  };
  notify_flow_status_change_async("load", "executing", record);
  ASSERT_TRUE(received->wait_for("begin executing"));
  notify_flow_status_change_async("load", "stopped", record);

  // Taken before the new connection is made, so the time measured until "begin stopped" covers the
  // whole grace period.
  const auto changed = std::chrono::steady_clock::now();
  // Address and project are the same as before, yet this counts as a new connection, and the
  // report in flight belongs to the old one.
  ASSERT_TRUE(init_grpc_client(server_.address(), "press"));
  EXPECT_TRUE(received->wait_for("begin stopped"));
  EXPECT_GE(std::chrono::steady_clock::now() - changed, OLD_CONNECTION_GRACE);
  const std::string lost =
      "Failed to notify flow status change via gRPC: status: Cancelled, message: \"the "
      "connection that it was sent on was closed or replaced, and the server did not answer in "
      "time\"";
  EXPECT_THAT(outcomes->wait_for_count(2), ElementsAre(StartsWith(lost), "sent"));
  EXPECT_TRUE(test::wait_for_log("WARNING " + lost));
  // There is no "end executing": the gate is still shut, so the second report was sent because the
  // first was given up, not because it was answered.
  EXPECT_THAT(received->items(), ElementsAre("begin executing", "begin stopped", "end stopped"));
}

// The server takes the first report of 1,000 flows and answers none of them. Another flow's report
// still goes out at once, and the reports that wait hold no thread of the library: the stand-in
// spends a thread on each call that it holds, the library none.
TEST_F(Notifications, ReportsThatTheServerNeverAnswersHoldUpNoOtherFlowAndNoThread) {
  constexpr size_t FLOWS = 1'000;
  // What the library's threads may grow by in the meantime, gRPC's own included.
  constexpr size_t SLACK = 32;
  const auto gate = std::make_shared<test::Latch>(1);
  // Counts the handlers that are blocked at this moment, and so the server's own threads that have
  // to be left out of the library's share.
  const auto holding = std::make_shared<std::atomic<size_t>>(0);
  server_.handle<NotifyFlowStatusChangeRequest>(
      Method::NotifyFlowStatusChange,
      [gate, holding](const NotifyFlowStatusChangeRequest& request) {
        if (request.flow_name() != "other") {
          ++*holding;
          gate->wait();
          --*holding;
        }
        return Reply::success();
      });
  const ScopeExit release([&] { gate->count_down(); });
  // One finished call brings up the connection and the threads that come with it, so the count
  // below is a fair starting point.
  ASSERT_TRUE(notify_flow_status_change("other", "idle"));
  const size_t threads = test::running_threads();

  // The server need not have taken them all yet: it answers none either way.
  for (size_t i = 0; i < FLOWS; ++i) {
    notify_flow_status_change_async(fmt::format("f{}", i), "executing");
  }
  const auto outcomes = std::make_shared<test::Recorder<std::string>>();
  notify_flow_status_change_async("other", "executing", [outcomes](const Result<>& outcome) {
    outcomes->add(outcome ? "sent" : outcome.error());
  });
  ASSERT_THAT(outcomes->wait_for_count(1), ElementsAre("sent"));
  // With 400 calls held, for example, the process may have grown by 432 threads. A library that
  // spent a thread on each waiting report would add about 1,000 more and fail.
  EXPECT_LE(test::running_threads(), threads + *holding + SLACK) << threads << " " << *holding;
  // They all reached the server and still wait there: none failed on the way.
  EXPECT_TRUE(test::eventually([&] { return *holding == FLOWS; })) << *holding;
  // A report that failed would have left a warning, so an empty log means that all of them are
  // still waiting.
  EXPECT_THAT(LOG_LINES->items(), IsEmpty());
}

}  // namespace
}  // namespace zolt::grpc_client
