// The allocation state saved inside a commit, which spares the next open a full repair.
#pragma once

#include "store/txn/system_tables.h"

namespace zolt::store {

// Saving takes two passes, so that the state accounts for its own pages. The first writes values of
// the final sizes. The second overwrites them in place and allocates nothing; it gives false when
// the number of regions has changed since, and both must then be repeated.
StorageResult<size_t> reserve_allocator_state(TransactionalMemory& mem, BtreeMut& table,
                                              TransactionId id);
StorageResult<bool> try_save_allocator_state(TransactionalMemory& mem, BtreeMut& table,
                                             size_t reserved_regions);

// Whether the last commit saved the state.
StorageResult<bool> is_valid_allocator_state(TransactionalMemory& mem);
// None when there is no valid state, or it is damaged or does not fit the file.
StorageResult<std::optional<Allocators>> load_allocator_state(TransactionalMemory& mem);

}  // namespace zolt::store
