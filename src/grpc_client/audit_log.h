// Audit records on their way to the server. Each is its own call, independent of the others: they
// are started one after another, in the order in which they were handed over, and none waits for
// the answer to another, so a record that the server never answers loses only itself. A server
// that takes calls on several threads may see them in another order. At most `AUDIT_QUEUE_LIMIT`
// are unanswered at once, on all connections together, so that a server which answers none costs
// the host a bounded amount of memory however often it reconnects: past it, the oldest unanswered
// record is given up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/workers.h"

namespace zolt::grpc_client {

inline constexpr size_t AUDIT_QUEUE_LIMIT = 1000;
// The losses of this long are told in one line.
inline constexpr Duration AUDIT_LOSS_WINDOW = std::chrono::seconds(1);

// Makes the record for the shared client of this moment and returns at once; it never waits for the
// server or for a lock that is held across a call. The record goes over that client, started or
// not, whatever the shared client becomes before the answer.
//
// A record is lost when there is no shared client, when the server refuses it and when its call
// fails: the losses of each `AUDIT_LOSS_WINDOW` are logged in one WARN line, with their number,
// actions and reasons. A record given up over the limit is logged at WARN at the first, at every
// further `AUDIT_QUEUE_LIMIT`-th, and with the number of records given up once a record has been
// answered or has failed.
void record_audit_log_async(int64_t timestamp, std::string action, std::string details);

}  // namespace zolt::grpc_client
