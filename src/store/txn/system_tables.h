// The store's own tables and their records.
#pragma once

#include "store/txn/table_tree.h"

namespace zolt::store {

inline constexpr Codec SAVEPOINT_ID_CODEC{"vask::SavepointId", 8, KeyOrder::Integers};
inline constexpr Codec PAGE_LIST_KEY_CODEC{"vask::TransactionIdWithPagination", 16,
                                           KeyOrder::Integers};
inline constexpr Codec PAGE_LIST_CODEC{"vask::PageList"};

inline constexpr TableDefinition ALLOCATOR_STATE{
    "allocator_state", {"vask::AllocatorStateKey", 5, KeyOrder::AllocatorState}};
inline constexpr TableDefinition NEXT_SAVEPOINT_ID{
    "next_savepoint_id", {"()", 0, KeyOrder::Integers}, SAVEPOINT_ID_CODEC};
inline constexpr TableDefinition PERSISTENT_SAVEPOINTS{
    "persistent_savepoints", SAVEPOINT_ID_CODEC, {"vask::SerializedSavepoint"}};
inline constexpr TableDefinition DATA_PAGES_ALLOCATED{"data_pages_allocated", PAGE_LIST_KEY_CODEC,
                                                      PAGE_LIST_CODEC};
inline constexpr TableDefinition DATA_PAGES_UNREACHABLE{"data_pages_unreachable",
                                                        PAGE_LIST_KEY_CODEC, PAGE_LIST_CODEC};
inline constexpr TableDefinition SYSTEM_PAGES_UNREACHABLE{"system_pages_unreachable",
                                                          PAGE_LIST_KEY_CODEC, PAGE_LIST_CODEC};

// Of the three page-list tables, and of the freed tree of version 2.
inline constexpr TreeShape PAGE_LIST_SHAPE = TreeShape::of(DATA_PAGES_ALLOCATED);

// A system table of the wrong type is a damaged file: `Corrupted`, beginning with `context`.
StorageError system_table_error(const TableError& error,
                                Bytes context = "Internal error. System table is corrupted");

// The root of a committed system table; none when it is missing or empty.
StorageResult<Root> system_table_root(TransactionalMemory& mem, const TableDefinition& table);

// Page lists: records of page numbers under (transaction id, pagination id).

using PageAction = std::function<StorageResult<>(PageNumber)>;

// Writes the records of one transaction into one tree.
struct PageListWriter {
  TransactionId transaction_id;
  size_t capacity;  // page numbers in a record
  uint64_t pagination_id = 0;

  // Moves up to `capacity` pages from the end of `pages` into one record.
  StorageResult<> write_record(BtreeMut& tree, PageNumbers& pages);
  // Until `pages` is empty. It may be the list to which `tree` itself adds.
  StorageResult<> write_page_list(BtreeMut& tree, PageNumbers& pages);
};

StorageResult<> for_each_listed_page(TransactionalMemory& mem, const Root& root,
                                     const PageAction& action);
// Removes the records of the transactions below `bound`, and gives their pages.
StorageResult<PageNumbers> extract_below(BtreeMut& tree, TransactionId bound);

// The transactions whose state the file's persistent savepoints keep, by savepoint id.
StorageResult<std::vector<TransactionId>> read_persistent_savepoints(TransactionalMemory& mem);
// Each format version has its own place for freed pages; the other must be empty.
StorageResult<> check_page_lists_empty(TransactionalMemory& mem);

}  // namespace zolt::store
