// What the stand-in does for the demo: the server side of examples/flow_host.c.
#pragma once

#include <thread>

#include "standin/server.h"

namespace zolt::standin {

// Offers three process values in the memory regions, and sets the temperature in the shared
// memory. The thread pushes a change of "oven.setpoint" to the library's notification server once
// it has registered, and one HSMS message once the library reads that stream.
std::jthread script_demo(Server& server);

// The values in the shared memory, one line each: "memory oven.parts 1".
void print_demo_memory(const Server& server);

}  // namespace zolt::standin
