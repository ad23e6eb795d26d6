// Where the HSMS broadcast server is, and whether start-up subscribes to it. Safe from any thread
// and from any host callback.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zolt::hsms_client {

// Stores `address` as it is, for the subscriptions that start from now on.
void set_hsms_host(std::string_view address);
std::optional<std::string> hsms_host();

// `address` with "http://" in front, unless it begins with that or with "https://".
std::string normalize_hsms_address(std::string_view address);

// The GEM gate. Once open, it stays open.
void activate_gem_broadcast();
bool is_gem_broadcast_active();

}  // namespace zolt::hsms_client
