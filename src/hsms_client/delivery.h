// From an HSMS item to one call of the host, on the calling thread.
#pragma once

#include "hsms.pb.h"
#include "zoltiolib.h"

namespace zolt::hsms_client {

// Logs the item and calls the registered callback, unless the item's message type is 0.
void deliver_to_registered(const grpcservice::HsmsMessage& message);
void deliver_to_registered(const grpcservice::HsmsEvent& event);
void deliver_to_registered(const grpcservice::HsmsStatus& status);

// Calls `callback`, whatever the message type. A text that holds a NUL is passed as the empty one.
void deliver_to(HsmsMessageCallback callback, const grpcservice::HsmsMessage& message);
void deliver_to(HsmsEventCallback callback, const grpcservice::HsmsEvent& event);
void deliver_to(HsmsStatusCallback callback, const grpcservice::HsmsStatus& status);

}  // namespace zolt::hsms_client
