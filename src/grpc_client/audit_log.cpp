#include "grpc_client/audit_log.h"

#include <deque>
#include <optional>
#include <utility>

#include "base/guarded.h"
#include "grpc_client/link.h"
#include "logger/log.h"

namespace zolt::grpc_client {
namespace {

// A record goes over the client of its event, which a later reconnection does not change.
struct Record {
  ZoltServiceClient client;
  RecordAuditLogRequest request;
};

struct AuditQueue {
  std::deque<Record> waiting;
  bool sending = false;
  uint64_t dropped = 0;  // since the record in flight was handed over
};
constinit Global<AuditQueue> AUDIT_QUEUE;

void send_next();

// On a thread of the library, whatever the server answered.
void on_sent() {
  const uint64_t dropped = AUDIT_QUEUE.with([](AuditQueue& queue) {
    queue.sending = false;
    return std::exchange(queue.dropped, 0);
  });
  if (dropped != 0) log.warn("{} audit records were dropped while the queue was full", dropped);
  send_next();
}

void send_next() {
  auto next = AUDIT_QUEUE.with([](AuditQueue& queue) -> std::optional<Record> {
    if (queue.sending || queue.waiting.empty()) return std::nullopt;
    queue.sending = true;
    Record record = std::move(queue.waiting.front());
    queue.waiting.pop_front();
    return record;
  });
  if (next) next->client.record_audit_log_async(next->request, on_sent);
}

}  // namespace

void record_audit_log_async(int64_t timestamp, std::string action, std::string details) {
  auto client = GRPC_CLIENT.get();
  if (!client) return;
  Record record{*std::move(client), {}};
  record.request.set_timestamp(timestamp);
  record.request.set_action(std::move(action));
  record.request.set_details(std::move(details));

  // The oldest go, so that what reaches the server when it takes records again is the latest.
  std::optional<Record> dropped_record;
  const uint64_t dropped = AUDIT_QUEUE.with([&](AuditQueue& queue) -> uint64_t {
    queue.waiting.push_back(std::move(record));
    if (queue.waiting.size() <= AUDIT_QUEUE_LIMIT) return 0;
    dropped_record = std::move(queue.waiting.front());
    queue.waiting.pop_front();
    return ++queue.dropped;
  });
  if (dropped == 1) {
    log.warn("Audit queue is full ({} records wait for the server): dropping the oldest",
             AUDIT_QUEUE_LIMIT);
  } else if (dropped != 0 && dropped % AUDIT_QUEUE_LIMIT == 0) {
    log.warn("{} audit records dropped so far while the queue is full", dropped);
  }
  send_next();
}

}  // namespace zolt::grpc_client
