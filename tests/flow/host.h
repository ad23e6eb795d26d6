// A host of flows for the tests: its callbacks record what they hear, and a test may give the step
// callback something to do.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "base/guarded.h"
#include "support/waiting.h"
#include "zoltiolib.h"

namespace zolt::test {

struct StepCall {
  std::string flow;
  int32_t step;
  std::thread::id thread;
};

struct FlowEnd {
  std::string flow;
  uint64_t start;
  uint64_t end;
  std::string report;
  std::string context;
};

struct FlowIssue {
  std::string flow;
  int32_t kind;
  int32_t code;
  std::string report;
  std::string context;
  uint64_t time;
};

struct FlowStart {
  std::string flow;
  int32_t status;
  std::string context;
  uint64_t time;
};

using StepHook = std::function<int32_t(const std::string& flow, int32_t step)>;
using FlowHook = std::function<void(const std::string& flow)>;

inline constinit Lazy<Recorder<StepCall>> STEP_CALLS;
inline constinit Lazy<Recorder<FlowEnd>> FLOW_ENDS;
inline constinit Lazy<Recorder<FlowIssue>> FLOW_ISSUES;
inline constinit Lazy<Recorder<FlowStart>> FLOW_STARTS;
inline constinit Lazy<Guarded<StepHook>> ON_STEP;
inline constinit Lazy<Guarded<FlowHook>> ON_END;
inline constinit Lazy<Guarded<FlowHook>> ON_ISSUE;

inline void register_flow_callbacks() {
  SetExecuteStepCallback([](const char* flow, int32_t step) {
    STEP_CALLS->add({flow, step, std::this_thread::get_id()});
    const StepHook hook = ON_STEP->get();
    return hook ? hook(flow, step) : 1;
  });
  SetFlowFinishedCallback(
      [](const char* flow, uint64_t start, uint64_t end, const char* report, const char* context) {
        if (const FlowHook hook = ON_END->get()) hook(flow);
        FLOW_ENDS->add({flow, start, end, report, context});
      });
  SetFlowIssueCallback([](const char* flow, uint64_t time, int32_t kind, const char* report,
                          int32_t code, const char* context) {
    if (const FlowHook hook = ON_ISSUE->get()) hook(flow);
    FLOW_ISSUES->add({flow, kind, code, report, context, time});
  });
  SetFlowOccuredCallback([](const char* flow, uint64_t time, int32_t status, const char* context) {
    FLOW_STARTS->add({flow, status, context, time});
  });
}

// A flow whose steps follow each other in list order; a step with a time-out is "NAME:MS".
inline std::string flow_spec(const std::string& name, const std::vector<std::string>& steps) {
  std::string list;
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto colon = steps[i].find(':');
    const std::string step = steps[i].substr(0, colon);
    const std::string timeout = colon == std::string::npos
                                    ? ""
                                    : fmt::format(R"(,"TIMEOUT":{})", steps[i].substr(colon + 1));
    list += fmt::format(R"({}{{"NM":"{}","IDX":{}{}}})", i == 0 ? "" : ",", step, 10 * (i + 1),
                        timeout);
  }
  return fmt::format(R"({{"name":"{}","steps":[{}]}})", name, list);
}

inline void push_flow(const std::string& name, const std::vector<std::string>& steps) {
  ASSERT_EQ(PushFlow(nullptr, "repo", name.c_str(), flow_spec(name, steps).c_str()), 1);
}

inline int32_t set_status(const std::string& flow, int32_t code) {
  return UpdatedFlowStatus(flow.c_str(), code, "Test", "Host");
}

// Whether the step callback has been called for the step at least `times` times.
[[nodiscard]] inline bool wait_for_step(const std::string& flow, int32_t step, size_t times = 1) {
  return eventually([&] {
    size_t seen = 0;
    for (const auto& call : STEP_CALLS->items()) seen += call.flow == flow && call.step == step;
    return seen >= times;
  });
}

// The first answer of a step-control call once no step callback holds the flow: only -200 is
// asked again, so that a wrong first answer is not hidden by a later right one.
template <class Call>
int32_t once_free(Call call) {
  const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  int32_t answer;
  while ((answer = call()) == -200 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  return answer;
}
inline int32_t move_on(const std::string& flow, const std::string& current) {
  return once_free([&] { return MoveToNextStep(flow.c_str(), current.c_str()); });
}
inline int32_t execute_once_free(const std::string& flow, int32_t step) {
  return once_free([&] { return ExecuteStep(flow.c_str(), step); });
}

}  // namespace zolt::test
