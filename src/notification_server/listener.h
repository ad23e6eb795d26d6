#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/result.h"
#include "lifetime/lifetime.h"

namespace zolt::notification_server {

// Serves zolt.ZoltiolibNotificationService on one address, on threads of its own, while it lives.
//
// A call is handed to its method, and so to the host, only while it is live and `stopped` is not
// set: not after its sender has gone or its deadline has passed, and not once the server is being
// stopped. Such a call is answered with a status, so that only an applied change is told "OK".
// Calls are handed over one at a time, in the order in which their requests were complete, while
// another thread goes on serving the connections.
//
// The destructor sets `stopped`, waits for the call that is being handed over, lets the answers
// that have been started leave, closes the port and the connections, and then waits for the
// threads; so it must not run inside a host callback. It runs behind the exit fence, as the
// start does.
class Listener {
 public:
  using Owner = std::unique_ptr<Listener, lifetime::FencedDelete>;

  // `address` is "host:port". Fails with "transport error" when it cannot be bound.
  static Result<Owner> open(const std::string& address, std::shared_ptr<std::atomic<bool>> stopped);

  virtual ~Listener() = default;
};

}  // namespace zolt::notification_server
