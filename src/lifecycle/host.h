// Where the host says that the zolt server is. Nothing here connects. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "types/lib_error.h"

namespace zolt::lifecycle {

inline constexpr const char* DEFAULT_SERVER_ADDRESS = "http://127.0.0.1:50000";

// Where the synchronisation connects. Unlike the link's own address it survives a disconnect.
inline constinit Global<std::optional<std::string>> HOST_ADDRESS;
// The project that `init_zolt` was last started for.
inline constinit Global<std::optional<std::string>> REPO_NAME;

// `address`, with "http://" in front unless it begins with "http://" or "https://".
std::string with_scheme(std::string_view address);

// Stores the address, with "http://" in front when it has no scheme, and lets the next "Executed"
// reach the host. Fails for an empty address.
LibResult<> set_host(std::string_view address);

// Both return the codes of their exports, `Init` and `InitDictionary`.
int32_t init_host_keys(std::string_view host, std::string_view keys);
int32_t init_dictionary(std::string_view host, std::string_view keys);

}  // namespace zolt::lifecycle
