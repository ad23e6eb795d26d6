// The racing thread, which starts, stops, restarts and pushes its own flows against the moves and
// ends of their runs, and checks what it sees.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>

#include "soak/flows.h"
#include "soak/soak.h"
#include "zoltiolib.h"

namespace soak {
namespace {

int flow_of(int race) { return FLOWS + race; }

// Whether `condition` came true before the patience that a server in a bad mood may take.
template <class Condition>
bool in_time(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Whether a step function of the flow is under way: then it answers -200, and a move to no
// step changes nothing either way.
bool held(int race) { return MoveToStep(flow_name(flow_of(race)).c_str(), "") == -200; }

// Runs the race flow's step once no step function of the flow is under way.
int32_t execute(int race, int step) {
  const std::string flow = flow_name(flow_of(race));
  int32_t result;
  while ((result = ExecuteStep(flow.c_str(), step)) == -200) std::this_thread::yield();
  return result;
}

// Waits a moment for the other thread of a crossing to be inside its callback, bounded: it may be
// waiting for this thread's turn.
void wait_a_moment_for(const std::atomic<bool>& inside) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  while (!inside && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

int32_t move(int race, int step) {
  const std::string flow = flow_name(flow_of(race));
  const std::string name = "S" + std::to_string(step);
  int32_t result;
  while ((result = MoveToNextStep(flow.c_str(), name.c_str())) == -200) {
    std::this_thread::yield();
  }
  return result;
}

// Whether the run that was started began its first step.
bool began(int race, uint64_t before, const char* why) {
  if (in_time([&] { return RACE[race].steps[0].load() > before; })) return true;
  say("FAULT race: the run of {} never began its first step ({})", flow_name(flow_of(race)), why);
  return false;
}

// Starts the flow and waits for its first step.
bool start(int race, const char* why) {
  const uint64_t before = RACE[race].steps[0].load();
  if (change_status(flow_of(race), 2, "race") != 1) {
    say("FAULT race: {} could not start ({})", flow_name(flow_of(race)), why);
    return false;
  }
  return began(race, before, why);
}

size_t running_threads() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

}  // namespace

Crossing CROSSING;

void cross_from_step() {
  CROSSING.in_step = true;
  wait_a_moment_for(CROSSING.in_miss);
  char* out = nullptr;
  Get("race", "from the step", &out);
}

void cross_from_miss() {
  CROSSING.in_miss = true;
  wait_a_moment_for(CROSSING.in_step);
  CROSSING.inner_step = execute(1, 1);
}

void Racer::run(const std::atomic<bool>& stop) {
  while (!stop) {
    const int race = static_cast<int>(random_() % RACES);
    switch (random_() % 7) {
      case 0: finish(race, 0); break;
      case 1: finish(race, 1 + static_cast<int>(random_() % 2)); break;
      case 2: stop_at_the_end(race, 1); break;
      case 3: push_at_the_end(race); break;
      case 4: cross_inside_callbacks(); break;
      case 5: cycle_notification_server(); break;
      default: restart_during_a_move(race); break;
    }
  }
}

void Racer::last_rounds() {
  finish(0, 1 + static_cast<int>(random_() % 2));
  push_at_the_end(0);
  stop_at_the_end(1, 20);
}

// A whole run; its flow-finished callback does `at_end`.
void Racer::finish(int race, int at_end) {
  if (!start(race, "a run to its end")) return;
  const uint64_t finished = RACE[race].finished.load();
  if (move(race, 0) != 1) return say("FAULT race: {} did not move on", flow_name(flow_of(race)));
  RACE[race].at_end = at_end;
  if (move(race, 1) != -1) return say("FAULT race: {} did not end", flow_name(flow_of(race)));
  if (!in_time([&] { return RACE[race].finished.load() > finished; })) {
    return say("FAULT race: no flow-finished callback for {}", flow_name(flow_of(race)));
  }
  // A run ends Idle, after its callback; a clearing has pushed the flow again.
  if (!in_time([&] { return GetFlowStatus(flow_name(flow_of(race)).c_str()) == 0; })) {
    say("FAULT race: {} did not become idle", flow_name(flow_of(race)));
  }
}

// Moves on from the last step and stops the flow at once, until a stop comes before the end.
void Racer::stop_at_the_end(int race, int tries) {
  for (int attempt = 0; attempt < tries; ++attempt) {
    if (!start(race, "a stop at the end")) return;
    if (move(race, 0) != 1 || move(race, 1) != -1) {
      return say("FAULT race: {} did not come to its end", flow_name(flow_of(race)));
    }
    if (change_status(flow_of(race), 3, "race") == 1) return;
  }
}

// Moves on from the last step and pushes the flow again at once, as a rule before the run's end.
// Whichever comes first, the run has ended, the flow is Idle, and the server hears "idle".
void Racer::push_at_the_end(int race) {
  if (!start(race, "a push at the end")) return;
  if (move(race, 0) != 1 || move(race, 1) != -1) {
    return say("FAULT race: {} did not come to its end", flow_name(flow_of(race)));
  }
  push_told(flow_of(race));
  if (GetFlowStatus(flow_name(flow_of(race)).c_str()) != 0) {
    say("FAULT race: {} is not idle after its push", flow_name(flow_of(race)));
  }
}

// Starts the flow again, after a stop or while it executes, while another thread moves it on,
// from its first step or from its last: the move's "Finished" event may be in flight. The new
// run must begin at its first step.
void Racer::restart_during_a_move(int race) {
  if (!start(race, "a restart during a move")) return;
  const int from = static_cast<int>(random_() % 2);
  if (from == 1 && move(race, 0) != 1) return;
  // The first step's job holds the flow a moment after its callback has returned.
  if (!in_time([&] { return !held(race); })) {
    return say("FAULT race: {} stayed held", flow_name(flow_of(race)));
  }
  const uint64_t before = RACE[race].steps[0].load();
  // Once only, and it must have the flow before the restart: a move made after it belongs to
  // the new run, and may move it on from its first step before that step has run.
  std::atomic<bool> moved = false;
  std::thread mover([&] {
    MoveToNextStep(flow_name(flow_of(race)).c_str(), ("S" + std::to_string(from)).c_str());
    moved = true;
  });
  while (!moved && !held(race)) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::microseconds(random_() % 2000));
  if (random_() % 2 == 0) change_status(flow_of(race), 3, "race");
  const int32_t started = change_status(flow_of(race), 2, "race");
  mover.join();
  if (started == 1) began(race, before, "a restart during a move");
  change_status(flow_of(race), 3, "race");
}

// Starts and stops the notification server as fast as it can, as the host's threads do now and
// then: its starts do not pile up as threads, whatever the pace.
void Racer::cycle_notification_server() {
  constexpr int PAIRS = 300;
  constexpr size_t MORE_THREADS_ALLOWED = 150;
  const size_t before = running_threads();
  for (int pair = 0; pair < PAIRS; ++pair) {
    StartNotificationServer(50001);
    StopNotificationServer();
  }
  StartNotificationServer(50001);
  if (const size_t after = running_threads(); after > before + MORE_THREADS_ALLOWED) {
    say("FAULT race: {} threads after {} starts and stops of the notification server, {} before",
        after, PAIRS, before);
  }
}

// Two threads, each inside a callback, cause each other's kind: this one inside race 0's step
// callback reads a missing value, the other inside the key-not-found callback runs race 1's step.
// Both end, and each step runs on the thread that asked for it.
void Racer::cross_inside_callbacks() {
  if (!start(0, "a crossing") || !start(1, "a crossing")) return;
  CROSSING.in_step = false;
  CROSSING.in_miss = false;
  CROSSING.inner_step = 0;
  CROSSING.on = true;
  std::atomic<bool> read = false;
  std::thread reader([&] {
    char* out = nullptr;
    Get("race", "cross", &out);
    read = true;
  });
  const int32_t outer = execute(0, 1);
  const bool ended = in_time([&] { return read.load(); });
  if (!ended) say("FAULT race: two threads inside each other's callbacks wait for ever");
  reader.join();
  CROSSING.on = false;
  // A read that found the memory empty may ask the server instead of the callback.
  if (ended && (outer != 1 || (CROSSING.in_miss && CROSSING.inner_step != 1))) {
    say("FAULT race: the steps of a crossing gave {} and {}", outer, CROSSING.inner_step.load());
  }
  change_status(flow_of(0), 3, "race");
  change_status(flow_of(1), 3, "race");
}

}  // namespace soak
