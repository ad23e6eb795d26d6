// Telling the zolt server where the notification server listens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zolt::notification_server {

// "http://127.0.0.1:{port}"
std::string notification_endpoint(uint16_t port);

// One attempt, on a connection of its own to the server at `address`. Blocks the caller and
// nobody else; safe from any thread.
Result<> register_notification_endpoint(std::string_view address, std::string_view package,
                                        std::string_view endpoint);

// The same at the current server address, with the port from the env file of the project that
// has the package's name.
Result<> register_package_endpoint(std::string_view package);

}  // namespace zolt::notification_server
