// Audit records on their way to the server. Each is its own call, independent of the others: they
// are started one after another, in the order in which they were handed over, and none waits for
// the answer to another, so a record that the server never answers loses only itself. At most
// `AUDIT_QUEUE_LIMIT` are unanswered at once on a connection, so that a server which answers none
// costs the host a bounded amount of memory: past it, the oldest unanswered record is given up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zolt::grpc_client {

inline constexpr size_t AUDIT_QUEUE_LIMIT = 1000;

// Makes the record for the shared client of this moment, if there is one, and returns at once; it
// never waits for the server or for a lock that is held across a call. The record goes over that
// client even when it is replaced or emptied before the answer. A record given up is logged at
// WARN at the first, at every further `AUDIT_QUEUE_LIMIT`-th, and with the number of records given
// up once a record of the connection has been answered or has failed.
void record_audit_log_async(int64_t timestamp, std::string action, std::string details);

}  // namespace zolt::grpc_client
