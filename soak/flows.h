// The host's flows: their names and specs, what the server should know of each, and the flows of
// the racing thread. host.cpp drives the others at random from many threads; race.cpp races
// starts, stops and pushes against the moves and ends of its own runs; flows.cpp keeps the
// knowledge and settles every flow at the end.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>

namespace soak {

inline constexpr int FLOWS = 8;
// Flows of one thread of their own, which races a stop and a start against moves and ends of runs
// and checks what it sees. No other thread changes them.
inline constexpr int RACES = 2;
inline constexpr int ALL_FLOWS = FLOWS + RACES;
inline constexpr int STEPS = 3;
inline constexpr const char* PROJECT = "soak";

std::string controller_name(int flow);
std::string flow_name(int flow);
std::string flow_spec(int flow);
// The flow of that name, or -1.
int flow_index(const char* name);

// What the server should know of each flow. A push resets a flow without telling the server, so
// the flow is "silent" until the host changes its status again; "told" says that the host has
// changed its status since the driver said that the server is up for good. A flow that is told
// and not silent must end with the server's last word equal to its status. Each flow's guard
// makes a change and its mark one step.
struct Knowledge {
  std::mutex guard;
  bool silent = false;
  bool told = false;
};
extern std::array<Knowledge, ALL_FLOWS> KNOWN;

// A status change of the host's own, which the server hears when it is accepted.
int32_t change_status(int flow, int32_t code, const char* member);
// A push whose run's end tells the server "idle", which is the flow's status then.
void push_told(int flow);
void push_silently(int flow);
// From the flow-finished callback of `finished`.
void clear_and_push_all(int finished);
void push_again(int finished);

// What the racing thread sees of its flows.
struct Race {
  std::array<std::atomic<uint64_t>, 2> steps{};  // step callbacks, by step
  std::atomic<uint64_t> finished{0};
  std::atomic<int> at_end{0};  // 1: push the flow again, 2: clear the flows, from the callback
};
extern std::array<Race, RACES> RACE;

// A round of the racing thread in which two threads, each inside a callback, cause the other's
// kind: the step callback of race 0's step 1 reads a missing value of the group "race", and the
// key-not-found callback of the value "cross" runs race 1's step 1.
struct Crossing {
  std::atomic<bool> on = false;
  std::atomic<bool> in_step = false;
  std::atomic<bool> in_miss = false;
  std::atomic<int32_t> inner_step = 0;  // what the step run from the key-not-found callback gave
};
extern Crossing CROSSING;
// From the callbacks of a crossing round.
void cross_from_step();
void cross_from_miss();

// The racing thread. Each round ends with its flow at rest, stopped or idle.
class Racer {
 public:
  explicit Racer(uint64_t seed) : random_(seed) {}

  void run(const std::atomic<bool>& stop);
  // The last rounds, whose outcome the driver checks against the server: a run whose callback
  // pushes or clears, then one pushed again before its end; and a stop that wins against the end
  // of a run.
  void last_rounds();

 private:
  void finish(int race, int at_end);
  void stop_at_the_end(int race, int tries);
  void push_at_the_end(int race);
  void restart_during_a_move(int race);
  void cycle_notification_server();
  void cross_inside_callbacks();

  std::mt19937_64 random_;
};

// Stops every flow for good, so that the last status of each is settled, and tells it where the
// server may not know it; then says each final status.
void settle_flows();

}  // namespace soak
