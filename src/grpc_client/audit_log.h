// Audit records on their way to the server. They leave one at a time, in the order in which they
// were handed over, so that the server's trail keeps the order of the events. At most
// `AUDIT_QUEUE_LIMIT` wait behind the one in flight, so that a server which takes none costs the
// host a bounded amount of memory: past it, the oldest waiting record is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zolt::grpc_client {

inline constexpr size_t AUDIT_QUEUE_LIMIT = 1000;

// Queues a record for the shared client of this moment, if there is one, and returns at once; it
// never waits for the server or for a lock that is held across a call. A drop is logged at WARN
// at the first, at every further `AUDIT_QUEUE_LIMIT`-th, and with the number of records dropped
// once the record in flight has been answered or has failed.
void record_audit_log_async(int64_t timestamp, std::string action, std::string details);

}  // namespace zolt::grpc_client
