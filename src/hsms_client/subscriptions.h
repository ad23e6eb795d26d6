// Subscriptions to the three streams of the HSMS broadcast server.
//
// Each function returns at once; what becomes of the subscription shows only in the log. It is
// refused when no address is stored, or when the subscription started last on that stream has the
// same client id and still runs. Nothing unsubscribes. Safe from any thread and any host callback.
#pragma once

#include <string>
#include <vector>

#include "hsms_client/schedule.h"
#include "zoltiolib.h"

namespace zolt::hsms_client {

using Filters = std::vector<std::string>;

// These deliver to the callbacks that the host has registered, and drop items of message type 0.
void start_hsms_messages_subscription(std::string client_id, Filters filters,
                                      const Schedule& schedule = {});
void start_hsms_events_subscription(std::string client_id, Filters filters,
                                    const Schedule& schedule = {});
void start_hsms_status_subscription(std::string client_id, Filters filters,
                                    const Schedule& schedule = {});

// These deliver every item to `callback`, with no lock held. False when it is null.
bool start_hsms_messages_subscription_with_callback(std::string client_id, Filters filters,
                                                    HsmsMessageCallback callback);
bool start_hsms_events_subscription_with_callback(std::string client_id, Filters filters,
                                                  HsmsEventCallback callback);
bool start_hsms_status_subscription_with_callback(std::string client_id, Filters filters,
                                                  HsmsStatusCallback callback);

}  // namespace zolt::hsms_client
