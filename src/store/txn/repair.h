// Finding the allocation state of a file that does not carry a usable one.
#pragma once

#include "store/database.h"
#include "store/page/transactional_memory.h"

namespace zolt::store {

// Loads the state saved by the last commit. Failing that, it settles on the newest commit whose
// pages are whole and rebuilds the state from them.
Result<void, DatabaseError> recover(TransactionalMemory& mem,
                                    const std::function<void(RepairProgress&)>& on_repair);

// Checks every checksum, and that the allocated pages are those that a repair would find.
StorageResult<> check_integrity(TransactionalMemory& mem);

}  // namespace zolt::store
