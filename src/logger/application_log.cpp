#include "logger/application_log.h"

#include <chrono>
#include <thread>

#include "base/clock.h"
#include "base/text.h"
#include "lifetime/lifetime.h"
#include "platform/unwind.h"

namespace zolt::logger {
namespace {

constexpr size_t BUFFER_BYTES = 8192;
// A batch that a burst made larger than this is given back.
constexpr size_t KEPT_BATCH_BYTES = 1 << 20;

}  // namespace

std::string format_local_timestamp(int64_t unix_ms) {
  const LocalTime time(unix_ms);
  return time.format("%Y-%m-%dT") + time.time_of_day();
}

LocalRollingFileAppender::LocalRollingFileAppender(Path folder, int64_t unix_ms)
    : folder_(std::move(folder)) {
  open_period(unix_ms);
}

bool LocalRollingFileAppender::open_period(int64_t unix_ms) {
  if (unix_ms / 1000 == checked_second_) return true;
  std::string period = LocalTime(unix_ms).format("%Y-%m-%d-%H");
  if (period != period_) {
    // A FIFO, a device or a link to one there is refused, since writing to it could block.
    auto file = platform::File::open(folder_ / ("app.log." + period), platform::File::Mode::Append);
    if (!file) {
      open_failure_ = platform::os_error_text(file.error());
      return false;
    }
    open_failure_.clear();
    flush();
    file_ = std::move(*file);
    period_ = std::move(period);
  }
  checked_second_ = unix_ms / 1000;
  return true;
}

void LocalRollingFileAppender::write(int64_t unix_ms, std::string_view line) {
  if (!open_period(unix_ms)) return;
  if (buffer_.size() + line.size() > BUFFER_BYTES) flush();
  buffer_.append(line);
}

void LocalRollingFileAppender::flush() {
  if (file_) file_->write(buffer_);  // What cannot be written is lost; logging goes on.
  buffer_.clear();
}

NonBlockingWriter::NonBlockingWriter(LocalRollingFileAppender appender, size_t max_lines)
    : max_lines_(max_lines), appender_(std::move(appender)) {}

void NonBlockingWriter::offer(int64_t unix_ms, Level level, std::string_view message) {
  const bool start_draining = queue_.with([&](Queue& queue) {
    if (queue.waiting.events.size() >= max_lines_) return false;
    // An event and its text are queued together or not at all: a failed allocation between the
    // two would leave the writer reading past the texts.
    const size_t kept = queue.waiting.messages.size();
    queue.waiting.messages.append(message);
    try {
      queue.waiting.events.push_back({unix_ms, level, message.size()});
    } catch (...) {
      queue.waiting.messages.resize(kept);
      throw;
    }
    return !std::exchange(queue.draining, true);
  });
  if (!start_draining) return;
  try {
    writer_.post([this] { drain(); });
  } catch (const lifetime::StartFailed&) {
    // No thread of the library starts after a failed start: the lines stay queued, up to the
    // limit, and reach the console and the host as ever.
    queue_.with([](Queue& queue) { queue.draining = false; });
  } catch (...) {
    queue_.with([](Queue& queue) { queue.draining = false; });
    throw;
  }
}

void NonBlockingWriter::drain() {
  const auto take_batch = [&](Queue& queue) {
    std::swap(queue.waiting, writing_);
    return !writing_.events.empty();
  };
  const auto take_batch_or_stop = [&](Queue& queue) { return queue.draining = take_batch(queue); };
  while (true) {
    if (!queue_.with(take_batch)) {
      linger();
      if (!queue_.with(take_batch_or_stop)) return;
    }
    try {
      write_batch();
    } catch (...) {
      platform::pass_thread_end();
      report_job_failure("zolt-log");  // The batch is lost; the lines after it are written.
    }
    writing_.events.clear();
    writing_.messages.clear();
    if (writing_.messages.capacity() > KEPT_BATCH_BYTES) {
      writing_.events.shrink_to_fit();
      writing_.messages.shrink_to_fit();
    }
  }
}

// In a burst the next event comes within microseconds. Waiting for it a moment, while the queue
// still counts as being drained, spares each event of the burst the waking of this thread.
void NonBlockingWriter::linger() {
  constexpr auto LINGER = std::chrono::microseconds(200);
  const auto has_events = [](const Queue& queue) { return !queue.waiting.events.empty(); };
  for (const auto until = std::chrono::steady_clock::now() + LINGER;
       std::chrono::steady_clock::now() < until;) {
    if (queue_.with(has_events)) break;
    std::this_thread::yield();
  }
}

void NonBlockingWriter::write_batch() {
  std::string_view messages = writing_.messages;
  std::string line;
  std::string timestamp;
  int64_t timestamp_ms = -1;
  for (const Event& event : writing_.events) {
    if (std::exchange(timestamp_ms, event.unix_ms) != event.unix_ms) {
      timestamp = format_local_timestamp(event.unix_ms);
    }
    line.assign(R"({"timestamp":")").append(timestamp);
    line.append(R"(","level":")").append(level_name(event.level));
    line.append(R"(","fields":{"message":)");
    append_json_string(line, messages.substr(0, event.length));
    appender_.write(event.unix_ms, line.append("}}\n"));
    messages.remove_prefix(event.length);
  }
  appender_.flush();
}

}  // namespace zolt::logger
