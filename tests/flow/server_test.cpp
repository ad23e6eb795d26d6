// What the server hears of flows, from the stand-in's side.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "base/scope_exit.h"
#include "base/text.h"
#include "host.h"
#include "platform/process.h"
#include "standin/server.h"
#include "support/files.h"
#include "support/host_log.h"
#include "support/temporary_home.h"

namespace zolt::test {
namespace {

using standin::Method;
using testing::ElementsAre;

class ServerReports : public testing::Test {
 protected:
  ServerReports() {
    capture_log();
    register_flow_callbacks();
    EXPECT_EQ(InitZolt("plant"), 0);
  }

  std::vector<std::string> statuses(size_t count) {
    std::vector<std::string> seen;
    for (const auto& request : server.grpc.wait_for<NotifyFlowStatusChangeRequest>(
             Method::NotifyFlowStatusChange, count)) {
      EXPECT_EQ(request.project_name(), "plant");
      seen.push_back(request.flow_name() + " " + request.status());
    }
    return seen;
  }

  // The statuses that the server has received for `flow`, in order.
  std::vector<std::string> statuses_of(const std::string& flow) {
    std::vector<std::string> seen;
    for (const auto& request :
         server.grpc.received<NotifyFlowStatusChangeRequest>(Method::NotifyFlowStatusChange)) {
      if (request.flow_name() == flow) seen.push_back(request.status());
    }
    return seen;
  }
  [[nodiscard]] bool wait_for_statuses(const std::string& flow, size_t count) {
    return eventually([&] { return statuses_of(flow).size() >= count; });
  }

  standin::Server server;
};

// Holds the server's answer to the first call that `matches` until `release` runs or the test
// ends. `held` comes true once that call has arrived.
template <class Request>
struct HeldAnswer {
  template <class Matches>
  HeldAnswer(standin::Server& server, Method method, Matches matches) {
    server.grpc.handle<Request>(method,
                                [gate = gate, arrived = arrived, matches](const Request& request) {
                                  if (matches(request) && !arrived->exchange(true)) gate->wait();
                                  return standin::Reply::success();
                                });
  }
  ~HeldAnswer() { release(); }
  HeldAnswer(const HeldAnswer&) = delete;
  HeldAnswer& operator=(const HeldAnswer&) = delete;

  void release() {
    if (!released.exchange(true)) gate->count_down();
  }
  [[nodiscard]] bool held() const {
    return eventually([&] { return arrived->load(); });
  }

  std::shared_ptr<Latch> gate = std::make_shared<Latch>(1);
  std::shared_ptr<std::atomic<bool>> arrived = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> released = false;
};

std::string state_report() {
  char* state = nullptr;
  GetGlobalStateReport(&state);
  return state != nullptr ? state : "";
}

// The host stops and starts the flow again while a move waits for the server to take the step's
// "Finished" event. The late move must leave the new run alone, whether a step follows or the run
// would end.
TEST_F(ServerReports, AMoveWhoseRunEndedWhileItWaitedChangesNothing) {
  struct Case {
    std::string flow;
    std::vector<std::string> steps;
  };
  for (const Case& c : {Case{"saw.a", {"Cut", "Sand"}}, Case{"saw.b", {"Only"}}}) {
    SCOPED_TRACE(c.flow);
    HeldAnswer<UpdatedEventRequest> finished(
        server, Method::UpdatedEvent,
        [](const UpdatedEventRequest& event) { return event.status() == 3; });
    push_flow(c.flow, c.steps);
    ASSERT_EQ(set_status(c.flow, 2), 1);
    ASSERT_TRUE(wait_for_step(c.flow, 0));
    std::atomic<int32_t> moved = 0;
    std::thread mover([&] {
      int32_t result;
      while ((result = MoveToNextStep(c.flow.c_str(), c.steps[0].c_str())) == -200) {
        std::this_thread::yield();
      }
      moved = result;
    });
    ASSERT_TRUE(finished.held());
    ASSERT_EQ(set_status(c.flow, 3), 1);
    ASSERT_EQ(set_status(c.flow, 2), 1);
    finished.release();
    mover.join();
    EXPECT_EQ(moved, -1);
    // The new run begins at its first step, which the old move did not block.
    EXPECT_TRUE(wait_for_step(c.flow, 0, 2));
    // One warning names the flow, the old run's trace id and the step.
    EXPECT_TRUE(LOG_LINES->wait_for_match([&](const std::string& line) {
      return line.starts_with(fmt::format("WARNING flow:{} trace:", c.flow)) &&
             !contains(line, "trace:0 ") &&
             line.ends_with(fmt::format(
                 "MoveToNextStep ignored: the run it was made in has ended | current={}",
                 c.steps[0]));
    }));
    EXPECT_EQ(GetFlowStatus(c.flow.c_str()), 2);
    for (const auto& call : STEP_CALLS->items()) {
      if (call.flow == c.flow) {
        EXPECT_EQ(call.step, 0);
      }
    }
    EXPECT_TRUE(FLOW_ENDS->items().empty());
    // The new run goes on as if the old move had never been.
    ASSERT_EQ(move_on(c.flow, c.steps[0]), c.steps.size() > 1 ? 1 : -1);
    EXPECT_THAT(LOG_LINES->items(),
                testing::Not(testing::Contains(testing::HasSubstr(fmt::format(
                    "Blocked: step moving to next (Notify.Next() called): flow={}", c.flow)))));
    if (c.steps.size() > 1) {
      ASSERT_EQ(set_status(c.flow, 3), 1);  // lets the next case start
    }
  }
}

// A flow-finished callback that clears the flow, or pushes it again, still ends the run: the
// server hears "idle" once, and the run's records go.
TEST_F(ServerReports, ClearingOrPushingFromTheFlowFinishedCallbackStillEndsTheRun) {
  for (const bool clear : {true, false}) {
    const std::string flow = clear ? "line.cleared" : "line.pushed";
    SCOPED_TRACE(flow);
    push_flow(flow, {"Only"});
    ON_END->set([clear](const std::string& ended) {
      if (clear) {
        EXPECT_EQ(ClearFlow("repo"), 1);
      } else {
        EXPECT_EQ(PushFlow(nullptr, "repo", ended.c_str(), flow_spec(ended, {"Only"}).c_str()), 1);
      }
    });
    const size_t ends = FLOW_ENDS->items().size();
    ASSERT_EQ(set_status(flow, 2), 1);
    ASSERT_TRUE(wait_for_step(flow, 0));
    ASSERT_EQ(move_on(flow.c_str(), "Only"), -1);
    ASSERT_EQ(FLOW_ENDS->wait_for_count(ends + 1).size(), ends + 1);
    ASSERT_TRUE(wait_for_statuses(flow, 2));
    EXPECT_TRUE(eventually([] { return contains(state_report(), R"("flow_trace_ids":0)"); }));
    EXPECT_THAT(state_report(), testing::HasSubstr(R"("step_execution_states":0)"));

    // Started again, the flow runs as any flow does; "idle" came exactly once in between.
    ON_END->set({});
    if (clear) push_flow(flow, {"Only"});
    ASSERT_EQ(set_status(flow, 2), 1);
    ASSERT_TRUE(wait_for_step(flow, 0, 2));
    ASSERT_TRUE(wait_for_statuses(flow, 3));
    EXPECT_THAT(statuses_of(flow), ElementsAre("executing", "idle", "executing"));
    EXPECT_EQ(ClearFlow("repo"), 1);
  }
}

// A stop that comes between the last step and the end of the run is the run's end: the server's
// last word is "stopped", as the flow's status is.
TEST_F(ServerReports, AStopJustBeforeTheEndOfARunIsItsLastWord) {
  std::string flow;
  for (int attempt = 0; flow.empty() && attempt < 50; ++attempt) {
    const std::string name = fmt::format("race.f{}", attempt);
    push_flow(name, {"Only"});
    ASSERT_EQ(set_status(name, 2), 1);
    ASSERT_TRUE(wait_for_step(name, 0));
    ASSERT_EQ(move_on(name.c_str(), "Only"), -1);
    // The end of the run comes some milliseconds later; a stop may come first.
    if (set_status(name, 3) == 1) flow = name;
  }
  ASSERT_FALSE(flow.empty()) << "no stop came before the end of a run";
  ASSERT_TRUE(wait_for_log(
      fmt::format("Failed to transition to Idle from Success: Flow {} cannot transition to Idle "
                  "from Stopped state",
                  flow)));
  EXPECT_EQ(GetFlowStatus(flow.c_str()), 3);
  EXPECT_TRUE(std::none_of(FLOW_ENDS->items().begin(), FLOW_ENDS->items().end(),
                           [&](const FlowEnd& end) { return end.flow == flow; }));
  const auto issues = FLOW_ISSUES->items();
  ASSERT_FALSE(issues.empty());
  EXPECT_EQ(issues.back().flow, flow);
  EXPECT_EQ(issues.back().kind, 1);
  // As after any stop, the run's trace id stays until the next start; the runs that ended have
  // none.
  EXPECT_TRUE(eventually([] { return contains(state_report(), R"("flow_trace_ids":1,)"); }));

  ASSERT_EQ(set_status(flow, 2), 1);
  ASSERT_TRUE(wait_for_statuses(flow, 3));
  EXPECT_THAT(statuses_of(flow), ElementsAre("executing", "stopped", "executing"));
}

// The server takes flow A's first report and does not answer. Flow B's reports still arrive, and
// A's arrive in their order once the server answers, also after the flows were cleared.
TEST_F(ServerReports, OneFlowsHeldReportHoldsUpNoOtherFlow) {
  HeldAnswer<NotifyFlowStatusChangeRequest> held(
      server, Method::NotifyFlowStatusChange,
      [](const NotifyFlowStatusChangeRequest& request) { return request.flow_name() == "a.flow"; });
  push_flow("a.flow", {"A"});
  push_flow("b.flow", {"B"});
  ASSERT_EQ(set_status("a.flow", 2), 1);
  ASSERT_TRUE(held.held());

  ASSERT_EQ(set_status("b.flow", 2), 1);
  ASSERT_TRUE(wait_for_step("b.flow", 0));
  ASSERT_EQ(move_on("b.flow", "B"), -1);
  ASSERT_TRUE(wait_for_statuses("b.flow", 2));
  EXPECT_THAT(statuses_of("b.flow"), ElementsAre("executing", "idle"));
  EXPECT_TRUE(eventually([&] {
    for (const auto& step :
         server.grpc.received<NotifyStepExecutionRequest>(Method::NotifyStepExecution)) {
      if (step.flow_name() == "b.flow" && step.end_time_ms() != 0) return true;
    }
    return false;
  }));

  ASSERT_EQ(set_status("a.flow", 3), 1);
  EXPECT_EQ(ClearFlow("repo"), 1);
  held.release();
  ASSERT_TRUE(wait_for_statuses("a.flow", 2));
  EXPECT_THAT(statuses_of("a.flow"), ElementsAre("executing", "stopped"));
}

// The server takes a flow's first report and never answers it. After a disconnect and a new
// start-up the flow's later reports go out on the new connection once the report before has had
// its time to end on the old one, and the log tells of the lost one.
TEST_F(ServerReports, AReportLostWithItsConnectionHoldsUpNothingAfterAReconnect) {
  HeldAnswer<NotifyFlowStatusChangeRequest> held(
      server, Method::NotifyFlowStatusChange,
      [](const NotifyFlowStatusChangeRequest& request) { return request.flow_name() == "a.flow"; });
  push_flow("a.flow", {"A"});
  ASSERT_EQ(set_status("a.flow", 2), 1);
  ASSERT_TRUE(held.held());

  DisconnectGrpcClient();
  ASSERT_EQ(InitZolt("plant"), 0);
  ASSERT_EQ(set_status("a.flow", 3), 1);
  ASSERT_TRUE(wait_for_statuses("a.flow", 2));
  EXPECT_THAT(statuses_of("a.flow"), ElementsAre("executing", "stopped"));
  EXPECT_TRUE(wait_for_log(
      "WARNING Failed to notify flow status change via gRPC: status: Cancelled, message: \"the "
      "connection that it was sent on was closed or replaced, and the server did not answer in "
      "time\""));
}

// The server takes a while over a flow's report, and the host connects anew meanwhile. The flow's
// next report reaches the server only once it has answered the one before, so that its last word
// on the flow is the flow's last status.
TEST_F(ServerReports, AReportThatTheServerHoldsAcrossAReconnectionComesBeforeTheNext) {
  static constinit Lazy<Recorder<std::string>> events;
  const auto gate = std::make_shared<Latch>(1);
  server.grpc.handle<NotifyFlowStatusChangeRequest>(
      Method::NotifyFlowStatusChange, [gate](const NotifyFlowStatusChangeRequest& request) {
        events->add("begin " + request.status());
        if (request.status() == "executing") gate->wait();
        events->add("end " + request.status());
        return standin::Reply::success();
      });
  const ScopeExit release([&] { gate->count_down(); });
  push_flow("a.flow", {"A"});
  ASSERT_EQ(set_status("a.flow", 2), 1);
  ASSERT_TRUE(events->wait_for("begin executing"));
  ASSERT_EQ(InitZolt("plant"), 0);
  ASSERT_EQ(set_status("a.flow", 3), 1);
  // A server that answers within a second or two: long enough for the next report to overtake.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (events->items().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  gate->count_down();
  EXPECT_THAT(events->wait_for_count(4),
              ElementsAre("begin executing", "end executing", "begin stopped", "end stopped"));
  EXPECT_THAT(LOG_LINES->items(), testing::Not(testing::Contains(testing::HasSubstr("Cancelled"))));
}

TEST_F(ServerReports, StatusChangesArriveInTheOrderOfTheTransitions) {
  push_flow("line.a", {"A"});
  // Idle and Success may not follow Initializing, and are not reported.
  for (const int32_t code : {2, 3, 1, 2, 4, 2, 5, 1, 0, 6, 2}) set_status("line.a", code);
  EXPECT_THAT(statuses(9),
              ElementsAre("line.a executing", "line.a stopped", "line.a initialization",
                          "line.a executing", "line.a canceled", "line.a executing",
                          "line.a failed", "line.a initialization", "line.a executing"));
}

// A run restarted from the flow-finished callback keeps the server's last word "executing".
TEST_F(ServerReports, ARestartFromTheFlowFinishedCallbackSendsNoIdle) {
  push_flow("line.e", {"Only"});
  ON_END->set([](const std::string& flow) {
    if (FLOW_ENDS->items().empty()) {
      EXPECT_EQ(set_status(flow, 2), 1);
    }
  });
  ASSERT_EQ(set_status("line.e", 2), 1);
  ASSERT_TRUE(wait_for_step("line.e", 0));
  ASSERT_EQ(move_on("line.e", "Only"), -1);
  ASSERT_TRUE(wait_for_step("line.e", 0, 2));
  ASSERT_EQ(set_status("line.e", 3), 1);
  EXPECT_THAT(statuses(3), ElementsAre("line.e executing", "line.e executing", "line.e stopped"));
}

TEST_F(ServerReports, AStepIsReportedWhenItStartsAndEnds) {
  push_flow("line.b", {"Load", "Weld"});
  ASSERT_EQ(set_status("line.b", 2), 1);
  ASSERT_TRUE(wait_for_step("line.b", 0));
  ASSERT_EQ(move_on("line.b", "Load"), 1);
  ASSERT_EQ(MoveToNextStep("line.b", "Weld"), -1);
  ASSERT_EQ(FLOW_ENDS->wait_for_count(1).size(), 1U);

  const auto steps =
      server.grpc.wait_for<NotifyStepExecutionRequest>(Method::NotifyStepExecution, 4);
  ASSERT_GE(steps.size(), 4U);
  std::vector<std::string> seen;
  for (const auto& step : steps) {
    seen.push_back(fmt::format("{} {} {}", step.step_index(), step.step_name(),
                               step.end_time_ms() == 0 ? "start" : "end"));
    EXPECT_EQ(step.alarm_code(), -1);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_THAT(seen, ElementsAre("0 Load end", "0 Load start", "1 Weld end", "1 Weld start"));
  EXPECT_THAT(statuses(2), ElementsAre("line.b executing", "line.b idle"));

  // Every step without a predecessor has its "Occurred"; the run's events share one group.
  const auto events = server.grpc.wait_for<UpdatedEventRequest>(Method::UpdatedEvent, 4);
  ASSERT_EQ(events.size(), 4U);
  const std::string group = events[0].task_id();
  EXPECT_EQ(group.size(), 26U);
  EXPECT_EQ(events[0].category(), "flow.line.b");
  EXPECT_EQ(events[0].status(), 2);
  EXPECT_EQ(events[0].event_data(), R"({"TaskID":")" + group + R"(","STEP1":"Occurred"})");
  EXPECT_EQ(events[1].status(), 3);
  EXPECT_NE(events[1].task_id(), group);
  EXPECT_EQ(events[1].event_data(), R"({"TaskID":")" + group + R"(","STEP1":"Finished"})");
  EXPECT_EQ(events[2].event_data(), R"({"TaskID":")" + group + R"(","STEP2":"Occurred"})");
  EXPECT_EQ(events[3].event_data(), R"({"TaskID":")" + group + R"(","STEP2":"Finished"})");

  const auto bars = server.rest.received().wait_for_count(2);
  ASSERT_EQ(bars.size(), 2U);
  EXPECT_EQ(bars[0].method, "POST");
  EXPECT_EQ(bars[0].path, "/api/v1/gantt/events");
  EXPECT_THAT(bars[0].body, testing::HasSubstr(R"x("name":"line.b - Step 0 (Load)")x"));
  EXPECT_THAT(bars[1].body, testing::HasSubstr(R"x("name":"line.b - Step 1 (Weld)")x"));

  // The flow's own log: its start, then a row for each step that was moved on from.
  const Path folder = home() / "AppData" / "Local" / "zolt" / "logs" / "flows" / "plant" / "line.b";
  const std::string rows = read_folder(folder);
  EXPECT_THAT(rows, testing::HasSubstr(",FLOW,-,START,-,Flow Start\n"));
  EXPECT_THAT(rows, testing::HasSubstr(",STEP,Load,DONE,"));
  // The start-up's recovery restores nothing, and says so.
  EXPECT_TRUE(wait_for_log("Flow state database will be accessed via gRPC (project: plant)"));
  EXPECT_TRUE(wait_for_log("Direct database access is not allowed.. Continuing without recovery."));
  EXPECT_TRUE(wait_for_log("OK Flow states recovered from database"));
}

// The server takes its time over first steps' Gantt bars, and the host stops, cancels or fails
// their flows meanwhile: each step then tells the server nothing more of itself, neither its
// "Occurred" event nor its start, so that the server's last word on each flow is its status.
TEST_F(ServerReports, AStopDuringAFirstStepsGanttBarIsTheServersLastWord) {
  struct Case {
    std::string prefix;
    int flows;
    int32_t code;
    const char* status;
  };
  for (const Case& c : {Case{"bar.stop", 1, 3, "stopped"}, Case{"bar.cancel", 1, 4, "canceled"},
                        Case{"bar.fail", 1, 5, "failed"}, Case{"bars.stop", 64, 3, "stopped"},
                        Case{"bars.cancel", 64, 4, "canceled"}}) {
    SCOPED_TRACE(c.prefix);
    auto gate = std::make_shared<Latch>(1);
    server.rest.handle([gate](const standin::HttpRequest& request) {
      if (request.method == "POST") gate->wait();
      return std::optional<standin::HttpReply>();
    });
    const size_t bars = server.rest.received().items().size();
    std::vector<std::string> flows;
    for (int i = 0; i < c.flows; ++i) {
      flows.push_back(fmt::format("{}{}.line", c.prefix, i));  // a controller of its own
      push_flow(flows.back(), {"Load", "Weld"});
      ASSERT_EQ(set_status(flows.back(), 2), 1);
    }
    ASSERT_EQ(server.rest.received().wait_for_count(bars + c.flows).size(), bars + c.flows);
    for (const auto& flow : flows) ASSERT_EQ(set_status(flow, c.code), 1);
    gate->count_down();

    for (const auto& flow : flows) {
      // Where the step gives up, now or once it has told the server all.
      ASSERT_TRUE(LOG_LINES->wait_for_match([&](const std::string& line) {
        return contains(line, "STEP ERR Flow status changed before step") &&
               contains(line, fmt::format("flow={},", flow));
      }));
      ASSERT_TRUE(wait_for_statuses(flow, 2));
      EXPECT_THAT(statuses_of(flow), ElementsAre("executing", c.status));
    }
    const auto ours = [&](const std::string& name) {
      return std::ranges::find(flows, name) != flows.end();
    };
    for (const auto& event : server.grpc.received<UpdatedEventRequest>(Method::UpdatedEvent)) {
      EXPECT_FALSE(event.category().starts_with("flow.") && ours(event.category().substr(5)))
          << event.category();
    }
    for (const auto& step :
         server.grpc.received<NotifyStepExecutionRequest>(Method::NotifyStepExecution)) {
      EXPECT_FALSE(ours(step.flow_name())) << step.flow_name();
    }
    for (const auto& call : STEP_CALLS->items()) EXPECT_FALSE(ours(call.flow)) << call.flow;
  }
  server.rest.answer_as_usual();
}

// The same while the server holds a first step's "Occurred" event: its start report is not sent.
TEST_F(ServerReports, AStopDuringAFirstStepsOccurredEventIsTheServersLastWord) {
  struct Case {
    std::string flow;
    int32_t code;
    const char* status;
  };
  for (const Case& c :
       {Case{"held.stop.line", 3, "stopped"}, Case{"held.cancel.line", 4, "canceled"}}) {
    SCOPED_TRACE(c.flow);
    const std::string& flow = c.flow;
    HeldAnswer<UpdatedEventRequest> occurred(
        server, Method::UpdatedEvent,
        [category = "flow." + flow](const UpdatedEventRequest& event) {
          return event.category() == category;
        });
    push_flow(flow, {"Load", "Weld"});
    ASSERT_EQ(set_status(flow, 2), 1);
    ASSERT_TRUE(occurred.held());
    ASSERT_EQ(set_status(flow, c.code), 1);
    occurred.release();
    ASSERT_TRUE(LOG_LINES->wait_for_match([&](const std::string& line) {
      return contains(line, "STEP ERR Flow status changed before step") &&
             contains(line, fmt::format("flow={},", flow));
    }));
    ASSERT_TRUE(wait_for_statuses(flow, 2));
    EXPECT_THAT(statuses_of(flow), ElementsAre("executing", c.status));
    for (const auto& step :
         server.grpc.received<NotifyStepExecutionRequest>(Method::NotifyStepExecution)) {
      EXPECT_NE(step.flow_name(), flow);
    }
    for (const auto& call : STEP_CALLS->items()) EXPECT_NE(call.flow, flow);
  }
}

// The same while another host thread's blocking call holds the turn that the first step's
// "Occurred" event waits for: a stop or a cancel meanwhile leaves the event and the start unsent.
TEST_F(ServerReports, AStopWhileAFirstStepWaitsForItsTurnIsTheServersLastWord) {
  struct Case {
    std::string flow;
    int32_t code;
    const char* status;
  };
  for (const Case& c :
       {Case{"turn.stop.line", 3, "stopped"}, Case{"turn.cancel.line", 4, "canceled"}}) {
    SCOPED_TRACE(c.flow);
    const std::string& flow = c.flow;
    HeldAnswer<SendLocalMessageRequest> turn(server, Method::SendLocalMessage,
                                             [](const SendLocalMessageRequest&) { return true; });
    std::thread holder([] { SendLocalMessage("holding the turn"); });
    ASSERT_TRUE(turn.held());
    const size_t bars = server.rest.received().items().size();
    push_flow(flow, {"Load", "Weld"});
    ASSERT_EQ(set_status(flow, 2), 1);
    ASSERT_EQ(server.rest.received().wait_for_count(bars + 1).size(), bars + 1);
    // Time for the step to take its bar's answer and come to wait for the turn.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(set_status(flow, c.code), 1);
    turn.release();
    holder.join();
    ASSERT_TRUE(LOG_LINES->wait_for_match([&](const std::string& line) {
      return contains(line, "STEP ERR Flow status changed before step") &&
             contains(line, fmt::format("flow={},", flow));
    }));
    ASSERT_TRUE(wait_for_statuses(flow, 2));
    EXPECT_THAT(statuses_of(flow), ElementsAre("executing", c.status));
    for (const auto& event : server.grpc.received<UpdatedEventRequest>(Method::UpdatedEvent)) {
      EXPECT_NE(event.category(), "flow." + flow);
    }
    for (const auto& step :
         server.grpc.received<NotifyStepExecutionRequest>(Method::NotifyStepExecution)) {
      EXPECT_NE(step.flow_name(), flow);
    }
  }
}

TEST_F(ServerReports, ASuccessfulStepCompletesItsBar) {
  push_flow("line.d", {"Load"});
  ASSERT_EQ(set_status("line.d", 2), 1);
  ASSERT_TRUE(wait_for_step("line.d", 0));
  ASSERT_EQ(server.rest.received().wait_for_count(1).size(), 1U);
  EXPECT_EQ(SetStepStatus("line.d", 0, 2), 1);
  const auto requests = server.rest.received().wait_for_count(3);
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[1].method + " " + requests[1].path, "GET /api/v1/gantt/events/1");
  EXPECT_EQ(requests[2].method, "PUT");
  EXPECT_THAT(requests[2].body, testing::HasSubstr(R"("progress":100)"));
}

// The server takes its time over the bar of the step that completes the flow, and the host starts
// the flow again meanwhile: the report belongs to the run before, and leaves the new one alone.
TEST_F(ServerReports, AStepSuccessWhoseRunEndedDuringItsBarUpdateLeavesTheNextRunAlone) {
  struct Case {
    std::string flow;
    int32_t before;  // the status that the flow is given before the report, 2 for none
    std::vector<std::string> heard_before;
  };
  for (const Case& c :
       {Case{"kiln.a", 3, {"executing", "stopped"}}, Case{"kiln.b", 5, {"executing", "failed"}},
        Case{"kiln.c", 2, {"executing"}}}) {
    SCOPED_TRACE(c.flow);
    push_flow(c.flow, {"Fire"});
    ASSERT_EQ(set_status(c.flow, 2), 1);
    ASSERT_TRUE(wait_for_step(c.flow, 0));
    // The step's bar is registered before its callback comes.
    ASSERT_EQ(SetStepStatus(c.flow.c_str(), 0, 2), 1);  // the cursor is past the last step
    if (c.before != 2) {
      ASSERT_EQ(set_status(c.flow, c.before), 1);
    }

    auto gate = std::make_shared<Latch>(1);
    auto arrived = std::make_shared<std::atomic<bool>>(false);
    server.rest.handle([gate, arrived](const standin::HttpRequest& request) {
      if (request.method == "GET" && !arrived->exchange(true)) gate->wait();
      return std::optional<standin::HttpReply>();
    });
    const ScopeExit open([&] {
      gate->count_down();
      server.rest.answer_as_usual();
    });
    std::thread reporter([&] { EXPECT_EQ(SetStepStatus(c.flow.c_str(), 0, 2), 1); });
    ASSERT_TRUE(eventually([&] { return arrived->load(); }));
    // Nothing is decided before the bar is updated.
    EXPECT_EQ(GetFlowStatus(c.flow.c_str()), c.before);
    ASSERT_EQ(set_status(c.flow, 2), 1);
    gate->count_down();
    reporter.join();

    EXPECT_EQ(GetFlowStatus(c.flow.c_str()), 2);
    EXPECT_TRUE(wait_for_step(c.flow, 0, 2));
    EXPECT_TRUE(LOG_LINES->wait_for_match([&](const std::string& line) {
      return contains(line, "flow:" + c.flow) &&
             contains(line, "SetStepStatus ignored: the run it was made in has ended");
    }));
    // A last status, which follows whatever the report might have posted.
    ASSERT_EQ(set_status(c.flow, 4), 1);
    std::vector<std::string> heard = c.heard_before;
    heard.insert(heard.end(), {"executing", "canceled"});
    ASSERT_TRUE(eventually([&] {
      const auto seen = statuses_of(c.flow);
      return !seen.empty() && seen.back() == "canceled";
    }));
    EXPECT_EQ(statuses_of(c.flow), heard);
  }
}

// A Success past the last step completes the run in the hold that decides it: the flow is Idle
// when the report returns, and the server hears "idle".
TEST_F(ServerReports, AStepSuccessPastTheLastStepEndsTheRun) {
  push_flow("kiln.d", {"Fire"});
  ASSERT_EQ(set_status("kiln.d", 2), 1);
  ASSERT_TRUE(wait_for_step("kiln.d", 0));
  ASSERT_EQ(SetStepStatus("kiln.d", 0, 2), 1);
  ASSERT_EQ(SetStepStatus("kiln.d", 0, 2), 1);
  EXPECT_EQ(GetFlowStatus("kiln.d"), 0);
  EXPECT_TRUE(wait_for_statuses("kiln.d", 2));
  EXPECT_THAT(statuses_of("kiln.d"), ElementsAre("executing", "idle"));
}

// The stop comes first, so an alarm stops the flow whatever the server answers.
TEST_F(ServerReports, AnAlarmStopsTheFlowWhateverTheServerAnswers) {
  struct Case {
    standin::Reply answer;
    int32_t expected;
  };
  int n = 0;
  for (const Case& c : {Case{standin::Reply::success(), 1}, Case{standin::Reply::refusal("no"), -4},
                        Case{standin::Reply::status(13, "broken"), -4}}) {
    const std::string flow = fmt::format("alarm.f{}", n++);
    SCOPED_TRACE(flow);
    server.grpc.answer(Method::NotifyStepExecution, c.answer);
    push_flow(flow, {"A", "B"});
    ASSERT_EQ(set_status(flow, 2), 1);
    const size_t issues = FLOW_ISSUES->items().size();
    EXPECT_EQ(NotifyStepAlarm(flow.c_str(), 1, "B", 7), c.expected);
    EXPECT_EQ(GetFlowStatus(flow.c_str()), 3);
    const auto seen = FLOW_ISSUES->items();
    ASSERT_EQ(seen.size(), issues + 1);
    EXPECT_EQ(seen.back().flow, flow);
    EXPECT_EQ(seen.back().kind, 1);
  }
}

TEST_F(ServerReports, AlarmsStopTheFlowAndFailWhenTheServerRefuses) {
  push_flow("line.c", {"A", "B", "C"});
  ASSERT_EQ(set_status("line.c", 2), 1);
  EXPECT_EQ(NotifyStepAlarm("line.c", 2, "C", 5), 1);
  EXPECT_EQ(GetFlowStatus("line.c"), 3);
  EXPECT_TRUE(wait_for_log("Flow STOPPED | step=3, alarm_code=5"));
  EXPECT_EQ(NotifyStepAlarm("line.c", 2, "C", 0), -4);
  EXPECT_TRUE(wait_for_log("Failed to notify step alarm: Invalid alarm_code: 0"));
  EXPECT_EQ(NotifyStepAlarmSet("line.c", 0, "A", -3), -4);
  EXPECT_EQ(NotifyStepAlarmClearSpecific("line.c", 1, "B", 4), 1);
  EXPECT_EQ(NotifyStepAlarmClearAll("line.c", 2, "C"), 1);
  EXPECT_EQ(NotifyStepAlert("line.c", 2147483647, "C", "hot"), 1);
  EXPECT_EQ(NotifyStepAlarm("unknown", 2147483647, "X", 1), 1);
  EXPECT_TRUE(wait_for_log("Failed to set STOPPED | step=2147483648, alarm_code=1, result=-4"));

  std::vector<std::string> sent;
  for (const auto& step :
       server.grpc.received<NotifyStepExecutionRequest>(Method::NotifyStepExecution)) {
    sent.push_back(fmt::format("{} {} {}", step.step_index(), step.alarm_code(), step.message()));
  }
  EXPECT_THAT(sent, testing::IsSupersetOf({"3 5 ", "1 -4 ", "2 -9999 ", "2147483647 -1 hot"}));

  server.grpc.answer(Method::NotifyStepExecution, standin::Reply::refusal("no"));
  EXPECT_EQ(NotifyStepAlarmClearAll("line.c", 2, "C"), -4);
  EXPECT_EQ(NotifyStepAlert("line.c", 2, "C", "hot"), -4);
  EXPECT_EQ(NotifyStepAlarm("line.c", 2, "C", 7), -4);
}

// The server refuses a flow's status report and its step end with an error status: the host's log
// names the flow in an error line and says of neither that it was notified.
TEST_F(ServerReports, ARefusedReportIsLoggedAsRefused) {
  platform::set_env("ZOLT_LOG", "debug");
  const ScopeExit quiet([] { platform::unset_env("ZOLT_LOG"); });
  capture_log();
  server.grpc.answer(Method::NotifyFlowStatusChange, standin::Reply::status(9, "no such flow"));
  server.grpc.answer(Method::NotifyStepExecution, standin::Reply::status(9, "no such step"));
  push_flow("refused.f", {"Cut", "Sand"});
  ASSERT_EQ(set_status("refused.f", 2), 1);
  ASSERT_TRUE(wait_for_step("refused.f", 0));
  ASSERT_EQ(move_on("refused.f", "Cut"), 1);

  EXPECT_TRUE(wait_for_log(
      "WARNING FLOW_OP ERR Failed to notify flow status change: flow=refused.f, error=Failed to "
      "notify flow status change via gRPC: status: FailedPrecondition, message: \"no such flow\""));
  EXPECT_TRUE(
      wait_for_log("WARNING Failed to notify step execution via gRPC: status: "
                   "FailedPrecondition, message: \"no such step\""));
  for (const auto& line : LOG_LINES->items()) {
    EXPECT_FALSE(contains(line, "Flow status change notified")) << line;
    EXPECT_FALSE(contains(line, "Step execution end notified")) << line;
  }
}

}  // namespace
}  // namespace zolt::test
