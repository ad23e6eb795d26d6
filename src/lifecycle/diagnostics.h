// A look into the running library. Nothing here changes what the rest of it does.
#pragma once

#include <string>

namespace zolt::lifecycle {

// False when the profile folder cannot be created.
bool enable_profiling();
void disable_profiling();

// Logs the process's memory counters and returns their text.
std::string log_memory_usage();

// The sizes of the registries as a JSON object. Each is read under its own lock, one at a time.
std::string global_state_report();

}  // namespace zolt::lifecycle
