// Making, probing and ending the link to the zolt server. All of these block on `SYNC_RUNTIME`.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "base/workers.h"

namespace zolt::grpc_client {

inline constexpr int CONNECT_ATTEMPTS = 30;
inline constexpr Duration CONNECT_PAUSE = std::chrono::seconds(1);
// What all the attempts share: each may take what is left of it, and none starts after it.
inline constexpr Duration CONNECT_BUDGET = std::chrono::seconds(30);

// Stores the address and the project, then tries to connect the shared client, up to
// `CONNECT_ATTEMPTS` times `pause` apart within `budget`. Its lines tell the seconds that have
// passed. After a failure the previous client, if any, is still in place.
Result<> init_grpc_client(const std::string& address, const std::string& project,
                          Duration pause = CONNECT_PAUSE, Duration budget = CONNECT_BUDGET);

// Whether the server calls itself healthy within what is left of `budget` once the turn is had.
// Connects the shared client when there is none, within the same. Logs nothing.
bool health_check_sync(const Budget& budget);
inline bool health_check_sync() { return health_check_sync(Budget(CONNECT_BUDGET)); }

// Stops the status stream and the heartbeat without waiting for them, and forgets the client, the
// project and the address.
void disconnect_grpc_client();
// Only the first half: stops them and forgets the last beat, and keeps the client, so that the
// library has one until `init_grpc_client` replaces it with one that has connected.
void stop_link_streams();

}  // namespace zolt::grpc_client
