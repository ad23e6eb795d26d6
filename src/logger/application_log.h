// The application log: a JSON object per line, a file per local hour, written off the caller's
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/folders.h"
#include "base/guarded.h"
#include "base/workers.h"
#include "logger/log.h"

namespace zolt::logger {

// "2024-05-01T13:45:12.345"
std::string format_local_timestamp(int64_t unix_ms);

// Appends to app.log.<hour> in a folder. For one thread at a time.
class LocalRollingFileAppender {
 public:
  LocalRollingFileAppender(Path folder, int64_t unix_ms);

  // A line is dropped when the file of its hour cannot be opened; the next line tries again.
  void write(int64_t unix_ms, std::string_view line);
  void flush();

  // Why the file of the current hour could not be opened, as a message; empty when it is open.
  const std::string& open_failure() const { return open_failure_; }

 private:
  bool open_period(int64_t unix_ms);

  Path folder_;
  std::string period_;
  int64_t checked_second_ = -1;
  std::optional<platform::File> file_;
  std::string buffer_;
  std::string open_failure_;
};

// A bounded queue and the thread that empties it. It must outlive that thread: never destroy it.
class NonBlockingWriter {
 public:
  explicit NonBlockingWriter(LocalRollingFileAppender appender, size_t max_lines = 128'000);

  // Never waits for the disk: an event is dropped when the queue is full. Safe from any thread.
  void offer(int64_t unix_ms, Level level, std::string_view message);

 private:
  struct Event {
    int64_t unix_ms;
    Level level;
    size_t length;
  };
  struct Batch {
    std::vector<Event> events;
    std::string messages;  // end to end, so that queueing allocates nothing once warm
  };
  struct Queue {
    Batch waiting;
    bool draining = false;
  };

  void drain();
  void linger();
  void write_batch();

  const size_t max_lines_;
  Guarded<Queue> queue_;
  WorkerPool writer_{"zolt-log", 1};
  // The writer thread's own.
  LocalRollingFileAppender appender_;
  Batch writing_;
};

}  // namespace zolt::logger
