// The automatic GET calls: one thread per package keeps asking the host to fetch every value that
// is bound to one of the package's GET methods.
#pragma once

#include <chrono>

#include "base/workers.h"

namespace zolt::package {

struct AutoCallSchedule {
  Duration pause = std::chrono::milliseconds(100);       // between two passes over a package
  Duration benchmark_period = std::chrono::seconds(60);  // between two benchmark lines
};

// Starts the workers on a snapshot of the registry and returns at once. Those of an earlier call
// end before their next callback; they are not waited for, so this may be called from one.
void auto_call_get_methods(AutoCallSchedule schedule = {});

}  // namespace zolt::package
