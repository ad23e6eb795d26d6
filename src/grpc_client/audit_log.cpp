#include "grpc_client/audit_log.h"

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/ranges.h>

#include "base/guarded.h"
#include "grpc_client/link.h"
#include "logger/log.h"
#include "platform/unwind.h"

namespace zolt::grpc_client {
namespace {

constexpr const char* NO_CLIENT = "gRPC client not initialized";

// Records that never reached a server, gathered for one line. A window opens with its first loss
// and is logged when it has passed, on a thread of its own, under no lock.
class Losses {
 public:
  void add(const std::string& action, std::string reason) {
    bool opens = false;
    {
      const std::lock_guard lock(mutex_);
      // A window tells a few reasons apart, so that its line stays short whatever the server says.
      if (!by_reason_.contains(reason) && by_reason_.size() >= MAX_REASONS) reason = OTHER_REASONS;
      Loss& loss = by_reason_[std::move(reason)];
      ++loss.count;
      if (loss.actions.size() < MAX_ACTIONS) loss.actions.insert(action);
      opens = !std::exchange(window_open_, true);
    }
    if (!opens) return;
    try {
      writer_.post([this] {
        std::this_thread::sleep_for(AUDIT_LOSS_WINDOW);
        write();
      });
    } catch (...) {
      // The next loss opens the window again.
      const std::lock_guard lock(mutex_);
      window_open_ = false;
      throw;
    }
  }

 private:
  static constexpr size_t MAX_REASONS = 8;
  static constexpr size_t MAX_ACTIONS = 8;
  static constexpr const char* OTHER_REASONS = "other reasons";

  struct Loss {
    uint64_t count = 0;
    std::set<std::string> actions;
  };

  void write() {
    const auto by_reason = [&] {
      const std::lock_guard lock(mutex_);
      window_open_ = false;
      return std::exchange(by_reason_, {});
    }();
    uint64_t total = 0;
    std::string parts;
    for (const auto& [reason, loss] : by_reason) {
      total += loss.count;
      if (!parts.empty()) parts += "; ";
      parts += fmt::format("{} ({}): {}", loss.count, fmt::join(loss.actions, ", "), reason);
    }
    log.warn("{} audit records lost: {}", total, parts);
  }

  WorkerPool writer_{"zolt-audit-lost", 1};
  std::mutex mutex_;  // guards the two below
  std::map<std::string, Loss> by_reason_;
  bool window_open_ = false;
};

// A record goes over the client of its event, which a later reconnection does not change.
struct Record {
  ZoltServiceClient client;
  CallsInFlight::Ticket ticket;
  RecordAuditLogRequest request;
};

class AuditTrail {
 public:
  void add(int64_t timestamp, std::string action, std::string details) {
    uint64_t given_up = 0;
    bool placed = false;
    {
      const std::lock_guard lock(mutex_);
      // Placed in the same hold as it is queued, so that records are started in the order of
      // their places.
      if (auto place = calls_.place()) {
        placed = true;
        Record record{.client = std::move(place->client), .ticket = place->ticket, .request = {}};
        record.request.set_timestamp(timestamp);
        record.request.set_action(action);
        record.request.set_details(std::move(details));
        try {
          made_.push_back(std::move(record));
        } catch (...) {
          calls_.release(place->ticket);  // so that it holds no place
          throw;
        }
        if (place->gave_up_oldest) given_up = ++given_up_;
        if (!std::exchange(starting_, true)) {
          try {
            starter_.post([this] { start_made(); });
          } catch (...) {
            starting_ = false;  // so that the next record's start takes this one too
            throw;
          }
        }
      }
    }
    if (!placed) return losses_.add(action, NO_CLIENT);
    // The oldest go, so that what reaches the server when it takes records again is the latest.
    // The server may have taken one that was given up, and only not answered yet: the lines say
    // what is known.
    if (given_up == 1) {
      log.warn(
          "Audit queue is full ({} records wait for the server): giving up the oldest without an "
          "answer",
          AUDIT_QUEUE_LIMIT);
    } else if (given_up != 0 && given_up % AUDIT_QUEUE_LIMIT == 0) {
      log.warn("{} audit records given up without an answer so far while the queue is full",
               given_up);
    }
  }

 private:
  // Starts each record once the one before has been handed to gRPC, without waiting for answers.
  // One that was given up before its start is never started.
  void start_made() {
    for (;;) {
      Record record = [&] {
        const std::lock_guard lock(mutex_);
        Record next = std::move(made_.front());
        made_.pop_front();
        return next;
      }();
      try {
        start(record);
      } catch (...) {
        platform::pass_thread_end();
        // It is lost alone, with an ERROR line: the records after it are started all the same.
        calls_.release(record.ticket);
        report_job_failure("zolt-audit");
      }
      const std::lock_guard lock(mutex_);
      if (made_.empty()) {
        starting_ = false;
        return;
      }
    }
  }

  void start(Record& record) {
    if (!calls_.counts(record.ticket)) {
      calls_.release(record.ticket);
      return;
    }
    const CallsInFlight::Ticket ticket = record.ticket;
    calls_.attach(
        ticket, record.client.record_audit_log_async(
                    record.request, [this, ticket, action = record.request.action()](
                                        const auto& answer) { answered(ticket, action, answer); }));
  }

  // On a thread of the library, whatever the server answered.
  void answered(CallsInFlight::Ticket ticket, const std::string& action,
                const CallResult<RecordAuditLogResponse>& answer) {
    // One given up over the limit is told by the limit's lines.
    if (!calls_.release(ticket)) return;
    if (!answer) {
      losses_.add(action, answer.error().display());
    } else if (!answer->success()) {
      losses_.add(action, fmt::format("refused: {}", answer->message()));
    }
    const uint64_t given_up = [&] {
      const std::lock_guard lock(mutex_);
      return std::exchange(given_up_, 0);
    }();
    if (given_up != 0) {
      log.warn("{} audit records were given up without an answer while the queue was full",
               given_up);
    }
  }

  // Records are independent: a change of the shared client leaves them to end on their own.
  CallsInFlight calls_{CallsInFlight::OnChange::Keep, AUDIT_QUEUE_LIMIT};
  WorkerPool starter_{"zolt-audit", 1};
  Losses losses_;
  std::mutex mutex_;         // guards the three below
  std::deque<Record> made_;  // placed, not yet started
  bool starting_ = false;    // whether `start_made` is due or running
  uint64_t given_up_ = 0;    // since a record was last answered
};

constinit Lazy<AuditTrail> AUDIT_TRAIL;

}  // namespace

void record_audit_log_async(int64_t timestamp, std::string action, std::string details) {
  AUDIT_TRAIL->add(timestamp, std::move(action), std::move(details));
}

}  // namespace zolt::grpc_client
