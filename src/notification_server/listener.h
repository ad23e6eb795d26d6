#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace zolt::notification_server {

// Serves zolt.ZoltiolibNotificationService on one address, on threads of its own, while it lives.
// The destructor closes the port and the connections and then waits for the handlers that are
// running, so it must not run inside a host callback.
class Listener {
 public:
  // `address` is "host:port". Fails with "transport error" when it cannot be bound.
  static Result<std::unique_ptr<Listener>> open(const std::string& address);

  virtual ~Listener() = default;
};

}  // namespace zolt::notification_server
