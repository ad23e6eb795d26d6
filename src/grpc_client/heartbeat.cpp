#include "grpc_client/heartbeat.h"

#include <algorithm>

#include "callbacks/callbacks.h"
#include "grpc_client/link.h"
#include "grpc_client/task.h"
#include "logger/log.h"

namespace zolt::grpc_client {
namespace {

constexpr int64_t FAILURE_LIMIT = 3;

constinit Global<std::optional<Task>> HEARTBEAT_TASK;
// When the server last showed that it was alive: the last beat, or the end of a stream that was
// beating. It is kept when the stream ends, since an absence is timed from it, and the watchdog
// learns from it of beats that came and went between two of its readings.
constinit Global<std::optional<Instant>> LATEST_BEAT;
constinit Global<std::optional<Task>> HEARTBEAT_WATCHDOG_TASK;

Instant now() { return std::chrono::steady_clock::now(); }

void replace_task(Global<std::optional<Task>>& slot, std::optional<Task> next) {
  if (const auto previous = slot.exchange(std::move(next))) previous->stop();
}

// Told only while the task runs, asked once the slot is held: a disconnect or a newer heartbeat
// stops it, also while this thread waits for the slot behind another "Shutdown".
void send_shutdown(const Task& task) {
  callbacks::invoke_request_callback_if([task] { return !task.stopped(); }, "status", "Shutdown");
}

// Speaks to the server of its address alone: over the shared client while that is of the same
// address, and otherwise over a connection of its own, which it never shares.
class BeatReader {
 public:
  BeatReader(Task task, std::string address, std::string project)
      : task_(std::move(task)), address_(std::move(address)), project_(std::move(project)) {}

  void run(const HeartbeatSchedule& schedule) {
    const auto endpoint = Endpoint::parse(address_);
    while (task_.sleep_for(schedule.tick)) {
      if (const auto client = obtain_client(endpoint)) follow_stream(*client);
      task_.sleep_for(schedule.retry_pause);
    }
  }

 private:
  std::optional<ZoltServiceClient> obtain_client(const Result<Endpoint>& endpoint) {
    if (auto shared = GRPC_CLIENT.get(); shared && endpoint && shared->speaks_to(*endpoint)) {
      own_.reset();
      return shared;
    }
    if (own_) return own_;
    auto client = ZoltServiceClient::connect(address_);
    if (task_.stopped()) return std::nullopt;
    if (client) return own_ = *std::move(client);

    log.warn(" Failed to connect for heartbeat: {} (failures: {})", client.error(),
             ++consecutive_failures_);
    if (consecutive_failures_ >= FAILURE_LIMIT && LAST_HEARTBEAT.get()) {
      log.warn(" Multiple connection failures, clearing heartbeat timestamp");
      record(std::nullopt);
    }
    return std::nullopt;
  }

  void follow_stream(const ZoltServiceClient& client) {
    consecutive_failures_ = 0;
    BeatStreamRequest request;
    request.set_project_name(project_);
    auto stream = client.beat_stream(request);
    if (!task_.watch(stream.call())) return;

    const auto opened = stream.open();
    if (task_.stopped()) return;
    if (!opened) {
      log.warn(" Failed to start beat stream: {} (failures: {})", opened.error(),
               ++consecutive_failures_);
      return send_shutdown(task_);
    }
    log.info("OK BeatStream started successfully");
    read_beats(stream);
  }

  void read_beats(Stream<BeatStreamResponse>& stream) {
    bool beating = false;
    auto beat = stream.next();
    for (; beat && *beat && record(now()); beat = stream.next()) {
      beating = true;
      ZOLT_DEBUG(" Received heartbeat: timestamp={}", (*beat)->timestamp());
    }
    if (task_.stopped()) return;
    if (!beat) log.warn(" Stream error: {}", beat.error());
    log.warn(" Stream ended, will reconnect");
    // A stream that was beating showed the server alive up to its end, which the absence after it
    // is timed from; the last beat may lie up to a beat's interval before.
    record(std::nullopt, beating);
  }

  bool record(std::optional<Instant> beat, bool alive_until_now = false) {
    return task_.unless_stopped([&] {
      LAST_HEARTBEAT.set(beat);
      if (beat || alive_until_now) LATEST_BEAT.set(beat.value_or(now()));
    });
  }

  Task task_;
  std::string address_;
  std::string project_;
  std::optional<ZoltServiceClient> own_;  // while the shared client is of another address, or none
  int64_t consecutive_failures_ = 0;
};

void heartbeat_watchdog_task(const Task& task, const HeartbeatSchedule& schedule) {
  Watchdog watchdog(schedule.lost_after);
  for (Duration pause = schedule.tick; task.sleep_for(pause);) {
    const auto last_heartbeat = LAST_HEARTBEAT.get();
    if (task.stopped()) return;
    if (watchdog.read(last_heartbeat, now(), LATEST_BEAT.get())) send_shutdown(task);
    // A loss is read when it is due, not up to a tick later.
    pause = schedule.tick;
    if (const auto due = watchdog.deadline()) {
      pause = std::clamp(std::chrono::ceil<Duration>(*due - now()), Duration(0), schedule.tick);
    }
  }
}

}  // namespace

Result<> start_heartbeat_monitoring(std::string address, std::string project,
                                    HeartbeatSchedule schedule) {
  const Task reader;
  replace_task(HEARTBEAT_TASK, reader);
  if (address.empty()) return fail("Server address not set");

  const Task watchdog;
  replace_task(HEARTBEAT_WATCHDOG_TASK, watchdog);
  // The first beat has the whole allowance to arrive in. A disconnect may have come meanwhile.
  if (!reader.unless_stopped([] {
        const Instant start = now();
        LAST_HEARTBEAT.set(start);
        LATEST_BEAT.set(start);
      })) {
    watchdog.stop();
  }

  auto started = spawn_thread("zolt-heartbeat",
                              [=, address = std::move(address), project = std::move(project)] {
                                BeatReader(reader, address, project).run(schedule);
                              });
  if (started) {
    started = spawn_thread("zolt-watchdog", [=] { heartbeat_watchdog_task(watchdog, schedule); });
  }
  if (!started) {
    reader.stop();
    return started;
  }
  log.info(" Heartbeat monitoring started");
  return {};
}

void stop_heartbeat_monitoring() {
  replace_task(HEARTBEAT_TASK, std::nullopt);
  replace_task(HEARTBEAT_WATCHDOG_TASK, std::nullopt);
}

bool Watchdog::read(std::optional<Instant> last_heartbeat, Instant now,
                    std::optional<Instant> latest_beat) {
  const bool beats_came = latest_beat && std::exchange(latest_beat_, latest_beat) != latest_beat;
  if (last_heartbeat) {
    no_heartbeat_since_.reset();
    last_read_ = last_heartbeat;
    return read_age(std::max(now, *last_heartbeat) - *last_heartbeat);
  }
  if (beats_came && no_heartbeat_since_) {
    // The absence read before those beats has ended, and so has the loss that it may have been.
    no_heartbeat_since_.reset();
    if (std::exchange(shutdown_sent_, false)) {
      log.info(" Connection restored (last heartbeat: {} ago)",
               elapsed_text(std::max(now, *latest_beat) - *latest_beat));
    }
  }
  // Timed from the last sign of life, which may lie before this reading by up to a tick.
  return read_absence(beats_came || last_read_ ? std::min(latest_beat.value_or(now), now) : now,
                      now);
}

std::optional<Instant> Watchdog::deadline() const {
  if (shutdown_sent_) return std::nullopt;
  if (no_heartbeat_since_) return *no_heartbeat_since_ + lost_after_;
  if (last_read_) return *last_read_ + lost_after_;
  return std::nullopt;
}

bool Watchdog::read_age(std::chrono::nanoseconds age) {
  const bool lost = age >= lost_after_;
  if (std::exchange(shutdown_sent_, lost) == lost) return false;
  if (lost) {
    log.error(" Connection lost for 3 seconds (last heartbeat: {} ago), setting status to Shutdown",
              elapsed_text(age));
  } else {
    log.info(" Connection restored (last heartbeat: {} ago)", elapsed_text(age));
  }
  return lost;
}

bool Watchdog::read_absence(Instant since, Instant now) {
  if (!no_heartbeat_since_) {
    no_heartbeat_since_ = since;
    log.warn(" No heartbeat timestamp, starting timer");
  }
  if (now - *no_heartbeat_since_ < lost_after_ || std::exchange(shutdown_sent_, true)) return false;
  log.error(
      " No heartbeat for 3 seconds (connection failed or not established), setting status to "
      "Shutdown");
  return true;
}

std::string elapsed_text(std::chrono::nanoseconds elapsed) {
  struct Unit {
    int64_t nanoseconds;
    int digits;
    std::string_view name;
  };
  constexpr Unit UNITS[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}};

  const int64_t count = elapsed.count();
  for (const Unit& unit : UNITS) {
    if (count < unit.nanoseconds) continue;
    std::string number =
        fmt::format("{}.{:0{}}", count / unit.nanoseconds, count % unit.nanoseconds, unit.digits);
    number.erase(number.find_last_not_of('0') + 1);
    if (number.ends_with('.')) number.pop_back();
    return number.append(unit.name);
  }
  return fmt::format("{}ns", count);
}

}  // namespace zolt::grpc_client
