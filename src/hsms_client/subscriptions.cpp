#include "hsms_client/subscriptions.h"

#include <memory>

#include "base/guarded.h"
#include "hsms_client/delivery.h"
#include "hsms_client/runtime.h"
#include "hsms_client/settings.h"
#include "hsms_client/stream_loop.h"
#include "logger/log.h"

namespace zolt::hsms_client {
namespace {

using Client = grpc_client::HsmsBroadcastServiceClient;

struct HsmsSubscription {
  std::string client_id;
};

// One stream, with the subscription started last on it for as long as that runs.
template <class Item>
struct Slot {
  StreamKind<Item> kind;
  Global<std::shared_ptr<const HsmsSubscription>> latest;
};

constinit Slot<grpcservice::HsmsMessage> HSMS_MESSAGE_SUBSCRIPTIONS{
    {"messages", "message", &Client::subscribe_messages}};
constinit Slot<grpcservice::HsmsEvent> HSMS_EVENT_SUBSCRIPTIONS{
    {"events", "event", &Client::subscribe_events}};
constinit Slot<grpcservice::HsmsStatus> HSMS_STATUS_SUBSCRIPTIONS{
    {"status", "status", &Client::subscribe_status}};

// Whether `subscription` has taken the slot; false when its client id is there already.
template <class Item>
bool claim(Slot<Item>& slot, const std::shared_ptr<const HsmsSubscription>& subscription) {
  return slot.latest.with([&](auto& latest) {
    if (latest && latest->client_id == subscription->client_id) return false;
    latest = subscription;
    return true;
  });
}

template <class Item>
void release(Slot<Item>& slot, const std::shared_ptr<const HsmsSubscription>& subscription) {
  slot.latest.with([&](auto& latest) {
    if (latest == subscription) latest.reset();
  });
}

template <class Item>
void subscribe(Slot<Item>& slot, const std::optional<std::string>& address, StreamTask<Item> task) {
  const std::string_view kind = slot.kind.name;
  const std::string& client_id = task.request.client_id();
  if (!address) {
    return log.error(
        "HSMS {} subscription failed: HSMS server address not set - call set_hsms_host() first",
        kind);
  }
  const auto subscription = std::make_shared<const HsmsSubscription>(HsmsSubscription{client_id});
  if (!claim(slot, subscription)) {
    return log.warn("HSMS {} subscription already exists for client_id: {}", kind, client_id);
  }
  log.info("Starting HSMS {} subscription: {} (client_id: {})", kind, *address, client_id);
  task.address = normalize_hsms_address(*address);
  task.on_give_up = [&slot, subscription] { release(slot, subscription); };
  run_stream(std::move(task));
  log.info("HSMS {} subscription task spawned", kind);
}

// Starts share one strand, so that they take the slots in the order of the calls.
constinit Lazy<Strand> STARTS;

template <class Item, class Handler>
void spawn(Slot<Item>& slot, std::string client_id, Filters filters, const Schedule& schedule,
           Handler handler) {
  StreamTask<Item> task{.kind = slot.kind, .schedule = schedule, .handler = handler};
  task.request.set_client_id(std::move(client_id));
  for (std::string& filter : filters) task.request.add_filters(std::move(filter));
  // The address is read here, so that one set after this call cannot overtake the start.
  STARTS->post(
      [&slot, address = hsms_host(), task = std::move(task)] { subscribe(slot, address, task); });
  log.info("HSMS {} subscription task spawned on global runtime", slot.kind.name);
}

template <class Item>
void spawn_for_registered(Slot<Item>& slot, std::string client_id, Filters filters,
                          const Schedule& schedule) {
  spawn(slot, std::move(client_id), std::move(filters), schedule,
        [](const Item& item) { deliver_to_registered(item); });
}

template <class Item, class Callback>
bool spawn_for_callback(Slot<Item>& slot, std::string client_id, Filters filters,
                        Callback callback) {
  if (callback == nullptr) {
    log.error("HSMS {} subscription failed: null callback", slot.kind.name);
    return false;
  }
  spawn(slot, std::move(client_id), std::move(filters), {},
        [callback](const Item& item) { deliver_to(callback, item); });
  return true;
}

}  // namespace

void start_hsms_messages_subscription(std::string client_id, Filters filters,
                                      const Schedule& schedule) {
  spawn_for_registered(HSMS_MESSAGE_SUBSCRIPTIONS, std::move(client_id), std::move(filters),
                       schedule);
}

bool start_hsms_messages_subscription_with_callback(std::string client_id, Filters filters,
                                                    HsmsMessageCallback callback) {
  return spawn_for_callback(HSMS_MESSAGE_SUBSCRIPTIONS, std::move(client_id), std::move(filters),
                            callback);
}

void start_hsms_events_subscription(std::string client_id, Filters filters,
                                    const Schedule& schedule) {
  spawn_for_registered(HSMS_EVENT_SUBSCRIPTIONS, std::move(client_id), std::move(filters),
                       schedule);
}

bool start_hsms_events_subscription_with_callback(std::string client_id, Filters filters,
                                                  HsmsEventCallback callback) {
  return spawn_for_callback(HSMS_EVENT_SUBSCRIPTIONS, std::move(client_id), std::move(filters),
                            callback);
}

void start_hsms_status_subscription(std::string client_id, Filters filters,
                                    const Schedule& schedule) {
  spawn_for_registered(HSMS_STATUS_SUBSCRIPTIONS, std::move(client_id), std::move(filters),
                       schedule);
}

bool start_hsms_status_subscription_with_callback(std::string client_id, Filters filters,
                                                  HsmsStatusCallback callback) {
  return spawn_for_callback(HSMS_STATUS_SUBSCRIPTIONS, std::move(client_id), std::move(filters),
                            callback);
}

}  // namespace zolt::hsms_client
