#include "grpc_client/audit_log.h"

#include <deque>
#include <mutex>
#include <utility>

#include "base/guarded.h"
#include "base/workers.h"
#include "grpc_client/link.h"
#include "logger/log.h"

namespace zolt::grpc_client {
namespace {

// A record goes over the client of its event, which a later reconnection does not change.
struct Record {
  ZoltServiceClient client;
  CallsInFlight::Ticket ticket;
  RecordAuditLogRequest request;
};

class AuditTrail {
 public:
  void add(int64_t timestamp, std::string action, std::string details) {
    uint64_t dropped = 0;
    {
      const std::lock_guard lock(mutex_);
      // Placed in the same hold as it is queued, so that records are started in the order of
      // their places.
      auto placed = calls_.place();
      if (!placed) return;
      Record record{.client = std::move(placed->client), .ticket = placed->ticket, .request = {}};
      record.request.set_timestamp(timestamp);
      record.request.set_action(std::move(action));
      record.request.set_details(std::move(details));
      made_.push_back(std::move(record));
      if (placed->gave_up_oldest) dropped = ++dropped_;
      if (!std::exchange(starting_, true)) starter_.post([this] { start_made(); });
    }
    // The oldest go, so that what reaches the server when it takes records again is the latest.
    if (dropped == 1) {
      log.warn("Audit queue is full ({} records wait for the server): dropping the oldest",
               AUDIT_QUEUE_LIMIT);
    } else if (dropped != 0 && dropped % AUDIT_QUEUE_LIMIT == 0) {
      log.warn("{} audit records dropped so far while the queue is full", dropped);
    }
  }

 private:
  // Starts each record once the one before has been handed to gRPC, without waiting for answers.
  void start_made() {
    for (;;) {
      Record record = [&] {
        const std::lock_guard lock(mutex_);
        Record next = std::move(made_.front());
        made_.pop_front();
        return next;
      }();
      if (calls_.counts(record.ticket)) {
        const CallsInFlight::Ticket ticket = record.ticket;
        calls_.attach(ticket, record.client.record_audit_log_async(
                                  record.request, [this, ticket] { answered(ticket); }));
      } else {
        calls_.release(record.ticket);  // given up before it was started
      }
      const std::lock_guard lock(mutex_);
      if (made_.empty()) {
        starting_ = false;
        return;
      }
    }
  }

  // On a thread of the library, whatever the server answered.
  void answered(CallsInFlight::Ticket ticket) {
    if (!calls_.release(ticket)) return;  // given up, or its connection is no longer shared
    const uint64_t dropped = [&] {
      const std::lock_guard lock(mutex_);
      return std::exchange(dropped_, 0);
    }();
    if (dropped != 0) log.warn("{} audit records were dropped while the queue was full", dropped);
  }

  // Records are independent: a change of the shared client leaves them to end on their own.
  CallsInFlight calls_{CallsInFlight::OnChange::Release, AUDIT_QUEUE_LIMIT};
  WorkerPool starter_{"zolt-audit", 1};
  std::mutex mutex_;         // guards the three below
  std::deque<Record> made_;  // placed, not yet started
  bool starting_ = false;    // whether `start_made` is due or running
  uint64_t dropped_ = 0;     // since a record was last answered
};

constinit Lazy<AuditTrail> AUDIT_TRAIL;

}  // namespace

void record_audit_log_async(int64_t timestamp, std::string action, std::string details) {
  AUDIT_TRAIL->add(timestamp, std::move(action), std::move(details));
}

}  // namespace zolt::grpc_client
