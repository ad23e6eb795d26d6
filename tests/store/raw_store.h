// A store opened below its database, to write what only the server's side of a file holds:
// savepoints, multimap tables, saved allocator state and lists of freed pages.
#pragma once

#include "store/fixtures.h"
#include "store/txn/repair.h"
#include "store/txn/system_tables.h"
#include "store/txn/transaction_tracker.h"

namespace zolt::store {

class RawStore {
 public:
  // The file must exist. Pages are those of `small_pages`.
  explicit RawStore(Disk& disk)
      : store_(std::make_unique<MemoryBackend>(disk), uint64_t{1} << 30, uint64_t{1} << 30) {
    if (!store_.mem.open({512, 256 << 10, FILE_FORMAT_VERSION2})) throw std::runtime_error("open");
    if (store_.mem.needs_repair()) must(recover(store_.mem, {}));
    must(store_.mem.begin_writable());
    begin();
  }

  // Leaves the file closed cleanly, as a database's close does.
  ~RawStore() { store_.closing = true; }

  TransactionalMemory& mem() { return store_.mem; }
  TableTreeMut& user() { return *user_; }
  TableTreeMut& system() { return *system_; }
  CommitSlot slot() const { return store_.mem.current_slot(); }

  BtreeMut& table(TableTreeMut& tree, const TableDefinition& table) {
    return must(tree.get_or_create_table(table))->tree;
  }

  // Both trees as they stand, and then a fresh pair over the new roots. `freed` is written as the
  // freed tree's one record, for the transaction of the commit before.
  void commit(bool two_phase = true, PageNumbers freed = {}) {
    CommitSlot next = slot();
    ++next.transaction_id;
    next.data_root = must(user_->finalize());
    next.system_root = must(system_->finalize());
    PageNumbers freed_tree_pages;
    if (!freed.empty()) {
      BtreeMut freed_tree(mem(), PAGE_LIST_SHAPE, next.freed_root, freed_tree_pages);
      must(PageListWriter{next.transaction_id - 1, 100}.write_record(freed_tree, freed));
      next.freed_root = must(freed_tree.finalize_dirty_checksums());
    }
    must(store_.mem.commit(next, two_phase));
    // Nobody reads the states before.
    for (const auto* pages : {&user_->freed_pages(), &system_->freed_pages(), &freed_tree_pages}) {
      for (const PageNumber page : *pages) must(store_.mem.free(page));
    }
    begin();
  }

 private:
  void begin() {
    const CommitSlot current = slot();
    user_ = std::make_unique<TableTreeMut>(store_.mem, current.data_root);
    system_ = std::make_unique<TableTreeMut>(store_.mem, current.system_root);
  }

  OpenStore store_;
  std::unique_ptr<TableTreeMut> user_;
  std::unique_ptr<TableTreeMut> system_;
};

}  // namespace zolt::store
