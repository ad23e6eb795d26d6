// The reconnecting loop of one subscription.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "grpc_client/clients.h"
#include "hsms_client/schedule.h"

namespace zolt::hsms_client {

// What sets one of the three streams apart.
template <class Item>
struct StreamKind {
  std::string_view name;       // in the lines about the stream
  std::string_view item_name;  // in the line about one item
  grpc_client::Stream<Item> (grpc_client::HsmsBroadcastServiceClient::*subscribe)(
      const grpcservice::HsmsSubscribeRequest&) const;
};

template <class Item>
using ItemHandler = std::function<void(const Item&)>;

template <class Item>
struct StreamTask {
  StreamKind<Item> kind;
  std::string address;  // with its scheme
  grpcservice::HsmsSubscribeRequest request;
  Schedule schedule;
  ItemHandler<Item> handler;
  Job on_give_up;  // runs before the loop's last lines are logged
};

// Starts the loop on the HSMS runtime and returns. It keeps itself alive until it gives up, and
// calls the task's functions one at a time. `Item` is one of the three HSMS items.
template <class Item>
void run_stream(StreamTask<Item> task);

}  // namespace zolt::hsms_client
