#pragma once

#include <functional>
#include <string_view>

namespace zolt::notification_server {

struct MemoryChange {
  std::string_view pkg_name;  // "package.method"
  std::string_view property;  // must contain the required keys of that method
  std::string_view key;       // "group.message"
  std::string_view value;
};

// Hands a change to the host's set-request callback, on the calling thread, if `counts` still says
// yes once this thread has the callback's slot. One that is malformed or lacks a required key is
// logged and dropped. False only when `counts` said no.
bool notify_memory_change(const MemoryChange& change, std::function<bool()> counts);

}  // namespace zolt::notification_server
