// Tells the host ("status", "Shutdown") when the server stops beating. One thread reads the beat
// stream and reconnects without end; a second, the watchdog, judges the age of the last beat.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/guarded.h"
#include "base/result.h"
#include "base/workers.h"

namespace zolt::grpc_client {

using Instant = std::chrono::steady_clock::time_point;

// When the last beat arrived, if one is known.
inline constinit Global<std::optional<Instant>> LAST_HEARTBEAT;

struct HeartbeatSchedule {
  // Between the watchdog's readings, and before each attempt at the stream.
  Duration tick = std::chrono::milliseconds(500);
  // After each attempt at the stream.
  Duration retry_pause = std::chrono::seconds(1);
  Duration lost_after = std::chrono::seconds(3);
};

// Replaces the two threads by a fresh pair, and returns without waiting for the server. The beat
// stream goes to `address` for `project`, whatever the shared values become meanwhile: over the
// shared client while that is of `address`, and otherwise over a connection of its own, which never
// becomes the shared one. An empty address is "Server address not set".
Result<> start_heartbeat_monitoring(std::string address, std::string project,
                                    HeartbeatSchedule schedule = {});

// Never waits. From here on the threads store nothing and begin no further "Shutdown".
void stop_heartbeat_monitoring();

// What the watchdog concludes from its readings.
class Watchdog {
 public:
  explicit Watchdog(Duration lost_after) : lost_after_(lost_after) {}

  // Logs what has changed. True when the host must be told "Shutdown", which is once per loss.
  // `latest_beat` is when the server last showed that it was alive, also once there is no beat to
  // read: an absence is timed from it, and one newer than at the last reading ends the absence
  // before it.
  bool read(std::optional<Instant> last_heartbeat, Instant now,
            std::optional<Instant> latest_beat = {});
  // When a loss is due unless a beat comes first.
  std::optional<Instant> deadline() const;

 private:
  bool read_age(std::chrono::nanoseconds age);
  bool read_absence(Instant since, Instant now);

  Duration lost_after_;
  std::optional<Instant> no_heartbeat_since_;
  bool shutdown_sent_ = false;
  std::optional<Instant> latest_beat_;
  std::optional<Instant> last_read_;  // the last beat that a reading found
};

// "3.25s", "12.5ms", "7ns"
std::string elapsed_text(std::chrono::nanoseconds elapsed);

}  // namespace zolt::grpc_client
