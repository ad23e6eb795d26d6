#include "soak/flows.h"

#include <chrono>
#include <thread>
#include <vector>

#include "soak/soak.h"
#include "zoltiolib.h"

namespace soak {

std::array<Race, RACES> RACE;

std::string controller_name(int flow) {
  return flow < FLOWS ? "soak" + std::to_string(flow) : "race" + std::to_string(flow - FLOWS);
}
std::string flow_name(int flow) { return controller_name(flow) + ".run"; }

std::string flow_spec(int flow) {
  std::string spec = "{\"name\":\"" + flow_name(flow) + "\",\"steps\":[";
  const int steps = flow < FLOWS ? STEPS : 2;
  for (int step = 0; step < steps; ++step) {
    if (step > 0) spec += ",";
    spec += "{\"NM\":\"S" + std::to_string(step) + "\",\"IDX\":" + std::to_string(step + 1);
    if (step > 0) spec += ",\"PREV\":\"S" + std::to_string(step - 1) + "\"";
    // Some steps are left to time out.
    if (flow < FLOWS && flow % 3 == 0) spec += ",\"TIMEOUT\":" + std::to_string(150 + 50 * step);
    spec += "}";
  }
  return spec + "]}";
}

std::array<Knowledge, ALL_FLOWS> KNOWN;

int32_t change_status(int flow, int32_t code, const char* member) {
  const std::lock_guard lock(KNOWN[flow].guard);
  const int32_t result = UpdatedFlowStatus(flow_name(flow).c_str(), code, "soak", member);
  if (result == 1) {
    KNOWN[flow].silent = false;
    KNOWN[flow].told = true;
  }
  return result;
}

void push_told(int flow) {
  const std::lock_guard lock(KNOWN[flow].guard);
  PushFlow("", PROJECT, flow_name(flow).c_str(), flow_spec(flow).c_str());
  KNOWN[flow].silent = false;
  KNOWN[flow].told = true;
}

void push_silently(int flow) {
  const std::lock_guard lock(KNOWN[flow].guard);
  PushFlow("", PROJECT, flow_name(flow).c_str(), flow_spec(flow).c_str());
  KNOWN[flow].silent = true;
}

int flow_index(const char* name) {
  for (int i = 0; i < ALL_FLOWS; ++i) {
    if (flow_name(i) == name) return i;
  }
  return -1;
}

// The host may clear its flows or push the finished one again from inside the callback. Either
// way the run has ended, and the server hears "idle" for the flow: it is not silent. The flows
// that a clearing takes along are.
void clear_and_push_all(int finished) {
  std::vector<std::unique_lock<std::mutex>> guards;
  for (auto& known : KNOWN) guards.emplace_back(known.guard);
  ClearFlow(PROJECT);
  for (int flow = 0; flow < ALL_FLOWS; ++flow) {
    PushFlow("", PROJECT, flow_name(flow).c_str(), flow_spec(flow).c_str());
    KNOWN[flow].silent = KNOWN[flow].silent || flow != finished;
  }
}
void push_again(int finished) {
  const std::lock_guard lock(KNOWN[finished].guard);
  PushFlow("", PROJECT, flow_name(finished).c_str(), flow_spec(finished).c_str());
}

namespace {

// Waits until no flow has changed its status for a second.
std::array<int, ALL_FLOWS> calm_statuses() {
  std::array<int, ALL_FLOWS> seen{};
  for (int calm = 0; calm < 10;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bool same = true;
    for (int flow = 0; flow < ALL_FLOWS; ++flow) {
      const int status = GetFlowStatus(flow_name(flow).c_str());
      same = same && status == seen[flow];
      seen[flow] = status;
    }
    calm = same ? calm + 1 : 0;
  }
  return seen;
}

}  // namespace

void settle_flows() {
  // A locked controller starts nothing, and its executing flow is canceled, which is told. A run
  // that was ending may still change its flow.
  for (int flow = 0; flow < FLOWS; ++flow) {
    LockController(controller_name(flow).c_str(), "soak", "settle");
  }
  calm_statuses();
  // A flow that was pushed since its last change, or whose last change the server may have missed
  // while it was away, is told a failure, which may follow every status.
  for (int flow = 0; flow < ALL_FLOWS; ++flow) {
    bool unsure;
    {
      const std::lock_guard lock(KNOWN[flow].guard);
      unsure = KNOWN[flow].silent || !KNOWN[flow].told;
    }
    if (unsure) change_status(flow, 5, "settle");
  }
  const std::array<int, ALL_FLOWS> seen = calm_statuses();
  for (int flow = 0; flow < ALL_FLOWS; ++flow) say("final {} {}", flow_name(flow), seen[flow]);
}

}  // namespace soak
