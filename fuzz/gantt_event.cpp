#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "rest/gantt.h"

// Whatever the server gives back as an event, the update stores an object of the eight keys, in
// their order, with the new progress and end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto body =
      zolt::rest::updated_gantt_event({reinterpret_cast<const char*>(data), size}, 100, 1234);
  if (!body) return 0;
  const auto stored = nlohmann::ordered_json::parse(*body, nullptr, false);
  if (!stored.is_object() || stored.size() != 8 || stored.begin().key() != "name" ||
      stored["progress"] != 100 || stored["end"] != 1234 || stored["color"] != "#10b981") {
    std::abort();
  }
  return 0;
}
