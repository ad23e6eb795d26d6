// The steps of the synchronisation that fetch and install the server's description of its values.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "memory/entry.h"
#include "types/lib_error.h"

namespace zolt::memory {

// One GetMemoryRegions call, under SYNC_RUNTIME.
Result<std::vector<MemoryRegion>> get_memory_regions_sync();

// Is given the "group.message" of values that no longer exist: `package::remove_chain_items`.
using UnbindValues = void (*)(std::span<const std::string> keys);

// Stores an entry for each region, rebuilds the pages, and drops the values of earlier loads whose
// bytes were given to another. Fails when nothing can be stored; the caller, which knows whether
// its run still counts, tells the host.
LibResult<> process_memory_regions(std::span<const MemoryRegion> regions, UnbindValues unbind);

// Fetches the server's enumerations, under SYNC_RUNTIME, and makes them the registry.
LibResult<> sync_enum_list();

}  // namespace zolt::memory
