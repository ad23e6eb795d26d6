// The library's own gRPC server, through which the zolt server pushes changed values.
// Neither function waits, so both may be called from any thread and from any host callback.
#pragma once

#include <cstdint>

namespace zolt::notification_server {

// Starts serving on 127.0.0.1:`port` in the background, unless a server is running. A failure
// shows only in the log; the next start then tries again. One thread serves the starts in turn:
// a start binds once the server before it has closed its port, and at most one start waits.
void start_notification_server(uint16_t port);

// Asks the running server, if any, to close its port and its connections. From its return on, no
// change reaches the host from that server: a change that waits for its turn is answered
// UNAVAILABLE, while the one that the host is being told of, and its answer "OK", go ahead. A start
// that has not bound its port yet ends without binding it.
void stop_notification_server();

}  // namespace zolt::notification_server
