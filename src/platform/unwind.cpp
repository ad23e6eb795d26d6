#include "platform/unwind.h"

#include <cxxabi.h>

namespace zolt::platform {

// Out of line and outside the undefined-behaviour checker's null check: the runtime's forced
// unwind has no object, so its handler binds a reference to null, which the checker would report.
[[gnu::noinline, gnu::no_sanitize("null")]] void pass_thread_end(void (*ending)(void*),
                                                                 void* context) {
  try {
    throw;
  } catch (const abi::__forced_unwind&) {
    if (ending != nullptr) ending(context);
    throw;
  } catch (...) {
    // Any other exception stays the caller's to handle.
  }
}

}  // namespace zolt::platform
