// The flow engine's speed goals: status reads against a bare lookup, one move to the next step
// against the requests and the file append that it must make, and 1,000 flows at once.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/clock.h"
#include "base/text_map.h"
#include "base/ulid.h"
#include "grpc_client/notifications.h"
#include "grpc_client/publishing.h"
#include "logger/csv_logs.h"
#include "rest/gantt.h"
#include "standin/server.h"
#include "support/allocations.h"
#include "support/goals.h"
#include "support/temporary_home.h"
#include "zoltiolib.h"

namespace zolt::bench {
namespace {

std::string flow_spec(const std::string& name, int steps) {
  std::string list;
  for (int i = 0; i < steps; ++i) {
    list += fmt::format(R"({}{{"NM":"S{}","IDX":{}{}}})", i == 0 ? "" : ",", i, i,
                        i == 0 ? std::string() : fmt::format(R"(,"PREV":"S{}")", i - 1));
  }
  return fmt::format(R"({{"name":"{}","steps":[{}]}})", name, list);
}

void push(const std::string& name, int steps) {
  if (PushFlow(nullptr, "bench", name.c_str(), flow_spec(name, steps).c_str()) != 1) std::abort();
}

// Lets the step callback block until it is released.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  bool inside = false;
};
Gate GATE;
std::atomic<int> FIRST_STEPS = 0;
std::atomic<int> FINISHED = 0;

int32_t on_step(const char*, int32_t) {
  ++FIRST_STEPS;
  std::unique_lock lock(GATE.mutex);
  GATE.inside = true;
  GATE.changed.notify_all();
  GATE.changed.wait(lock, [] { return !GATE.closed; });
  GATE.inside = false;
  return 1;
}

// The library's threads, which all have names that begin with "zolt-"; the stand-in's do not.
size_t library_threads() {
  size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    count += name.rfind("zolt-", 0) == 0;
  }
  return count;
}

size_t resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// Steps whose names are longer than a short string holds.
std::string long_flow_spec(const std::string& name, int steps) {
  const auto step = [](int i) {
    return fmt::format("a step whose name is too long to be short {}", i);
  };
  std::string list;
  for (int i = 0; i < steps; ++i) {
    list += fmt::format(R"({}{{"NM":"{}","IDX":{}{}}})", i == 0 ? "" : ",", step(i), i,
                        i == 0 ? std::string() : fmt::format(R"(,"PREV":"{}")", step(i - 1)));
  }
  return fmt::format(R"({{"name":"{}","steps":[{}]}})", name, list);
}

// The allocations that one move on makes on the calling thread, at INFO, in a flow of `steps`.
double move_allocations(const std::string& name, int steps) {
  if (PushFlow(nullptr, "bench", name.c_str(), long_flow_spec(name, steps).c_str()) != 1) {
    std::abort();
  }
  FIRST_STEPS = 0;
  if (UpdatedFlowStatus(name.c_str(), 2, "bench", "main") != 1) std::abort();
  while (FIRST_STEPS == 0) std::this_thread::yield();
  int current = 0;
  const auto move = [&] {
    const std::string from = fmt::format("a step whose name is too long to be short {}", current++);
    int32_t moved;
    while ((moved = MoveToNextStep(name.c_str(), from.c_str())) == -200) std::this_thread::yield();
    if (moved != 1) std::abort();
  };
  move();
  return count_allocations(move);
}

void status_reads(const std::string& label) {
  std::mutex mutex;
  TextMap<int32_t> table;
  for (int i = 0; i < 10'000; ++i) table.emplace(fmt::format("bench.flow{}", i), i % 7);
  const std::string_view name = "bench.flow42";
  const auto floor = [&] {
    const std::lock_guard lock(mutex);
    const auto found = table.find(name);
    DoNotOptimize(found == table.end() ? -4 : found->second);
  };
  report(fmt::format("GetFlowStatus / mutex and lookup{}", label),
         compare(200'000, floor, [] { DoNotOptimize(GetFlowStatus("bench.flow42")); }), 3);
  report(fmt::format("ActiveStep / mutex and lookup{}", label),
         compare(200'000, floor, [] { DoNotOptimize(ActiveStep("bench.flow42")); }), 3);
}

}  // namespace
}  // namespace zolt::bench

int main() {
  using namespace zolt;
  using namespace zolt::bench;
  const test::TemporaryHome home;
  standin::Server server;
  SetExecuteStepCallback(on_step);
  SetFlowFinishedCallback(
      [](const char*, uint64_t, uint64_t, const char*, const char*) { ++FINISHED; });
  if (InitZolt("bench") != 0) return EXIT_FAILURE;

  push("bench.flow42", 3);
  status_reads("");
  for (int i = 0; i < 10'000; ++i) push(fmt::format("bench.flow{}", i), 3);
  status_reads(", 10,000 flows");

  // A step callback that blocks holds no lock that a status read needs.
  GATE.closed = true;
  if (UpdatedFlowStatus("bench.flow42", 2, "bench", "main") != 1) return EXIT_FAILURE;
  {
    std::unique_lock lock(GATE.mutex);
    GATE.changed.wait(lock, [] { return GATE.inside; });
  }
  status_reads(", a step callback blocking");
  {
    const std::lock_guard lock(GATE.mutex);
    GATE.closed = false;
  }
  GATE.changed.notify_all();

  // So does a step start report that the server is slow to answer.
  std::atomic<bool> answering = false;
  std::atomic<bool> answer = false;
  server.grpc.handle_bytes(standin::Method::NotifyStepExecution, [&](const std::string&) {
    answering = true;
    while (!answer) std::this_thread::yield();
    return standin::Reply::success();
  });
  push("slow", 3);  // of no controller, so that it may start beside bench.flow42
  if (UpdatedFlowStatus("slow", 2, "bench", "main") != 1) return EXIT_FAILURE;
  while (!answering) std::this_thread::yield();
  status_reads(", a remote call blocking");
  answer = true;
  server.grpc.answer_as_usual(standin::Method::NotifyStepExecution);
  ClearFlow("bench");

  // One move on: the "Finished" event, the flow log row, the end report, and for the next step its
  // Gantt bar and start report, against the same calls made directly.
  constexpr int STEPS = 2'000;
  push("bench.line", STEPS);
  FIRST_STEPS = 0;
  if (UpdatedFlowStatus("bench.line", 2, "bench", "main") != 1) return EXIT_FAILURE;
  while (FIRST_STEPS == 0) std::this_thread::yield();
  int current = 0;
  const auto move = [&] {
    const std::string name = fmt::format("S{}", current);
    int32_t moved;
    while ((moved = MoveToNextStep("bench.line", name.c_str())) == -200) std::this_thread::yield();
    if (moved != 1) std::abort();
    ++current;
  };
  int bare_step = 0;
  const std::string group = new_ulid_text();
  const auto bare = [&] {
    const int64_t now = now_ms();
    const std::string data =
        fmt::format(R"({{"TaskID":"{}","STEP{}":"Finished"}})", group, bare_step + 1);
    if (!grpc_client::updated_event_sync(new_ulid_text(), "flow.bench.bare", 3, data)) std::abort();
    logger::write_step_log("bench", "bench.bare", bare_step, "S", now - 5, now, 5);
    grpc_client::notify_step_execution_end_async({"bench.bare", bare_step, "S"}, now - 5, now);
    ++bare_step;
    rest::register_gantt_event_internal(
        rest::GanttEvent::for_step("bench.bare", bare_step, "S", 1, now));
    (void)grpc_client::notify_step_execution_sync({"bench.bare", bare_step, "S"});
  };
  report("MoveToNextStep / its requests and file append", compare(100, bare, move, 7), 1.25);
  ClearFlow("bench");

  // At INFO a move makes nothing of the DEBUG lines that it would write, so that what it allocates
  // does not grow with the flow's length.
  const double short_flow = move_allocations("short.flow", 4);
  const double long_flow = move_allocations("long.flow", 2'000);
  report_count("MoveToNextStep at INFO: allocations, 2,000 steps beyond 4 steps",
               long_flow - short_flow, 16);

  // 1,000 flows at once, each of one step that the host then moves on from.
  ClearFlow("bench");
  std::this_thread::sleep_for(std::chrono::seconds(11));  // lets idle threads end
  const size_t threads_before = library_threads();
  const size_t memory_before = resident_kib();
  FIRST_STEPS = 0;
  FINISHED = 0;
  constexpr int FLOWS = 1'000;
  for (int i = 0; i < FLOWS; ++i) push(fmt::format("many{}", i), 1);
  for (int i = 0; i < FLOWS; ++i) {
    if (UpdatedFlowStatus(fmt::format("many{}", i).c_str(), 2, "bench", "main") != 1) {
      return EXIT_FAILURE;
    }
  }
  while (FIRST_STEPS < FLOWS) std::this_thread::yield();
  for (int i = 0; i < FLOWS; ++i) {
    const std::string flow = fmt::format("many{}", i);
    while (MoveToNextStep(flow.c_str(), "S0") == -200) std::this_thread::yield();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (FINISHED < FLOWS && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  report_count("1,000 flows at once: flows that did not finish", FLOWS - FINISHED, 0);
  ClearFlow("bench");
  std::this_thread::sleep_for(std::chrono::seconds(11));
  report_count("1,000 flows at once: library threads left beyond the earlier level",
               static_cast<double>(library_threads()) - static_cast<double>(threads_before), 0);
  // The allocator keeps the arenas of the threads that served the flows.
  report_count("1,000 flows at once: MiB kept beyond the earlier level",
               (static_cast<double>(resident_kib()) - static_cast<double>(memory_before)) / 1024,
               16);
  return EXIT_SUCCESS;
}
