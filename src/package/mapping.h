// The step of the synchronisation that binds memory values to package methods.
#pragma once

#include <span>

#include "memory/entry.h"

namespace zolt::package {

// Adds each region whose `pkg` reads "PACKAGE.METHOD" to the chain of that package, and sends
// every chain that gained something to the server, waiting for each answer. Failures are logged.
// The time is linear in regions plus packages.
void process_memory_package_mapping(std::span<const memory::MemoryRegion> regions);

}  // namespace zolt::package
