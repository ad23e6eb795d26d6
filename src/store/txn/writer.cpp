#include "store/txn/writer.h"

#include "base/scope_exit.h"
#include "store/txn/allocator_state.h"

namespace zolt::store {
namespace {

// Page numbers in a record of each list.
constexpr size_t DATA_PAGES_PER_RECORD = 400;
constexpr size_t SYSTEM_PAGES_PER_RECORD = 200;
constexpr size_t FREED_TREE_PAGES_PER_RECORD = 100;

void move_pages(PageNumbers& from, PageNumbers& to) {
  to.insert(to.end(), from.begin(), from.end());
  from.clear();
}

// One commit: records which pages became unreachable, releases those that nobody can reach any
// more, and hands the three roots to the page store. docs/store.md gives the order and its reasons.
class Commit {
 public:
  Commit(OpenStore& store, TransactionId id, CommitSettings settings)
      : mem_(store.mem),
        tracker_(store.tracker),
        settings_(settings),
        slot_(mem_.current_slot()),
        system_(mem_, slot_.system_root),
        freed_tree_(mem_, PAGE_LIST_SHAPE, slot_.freed_root, post_commit_frees_),
        system_records_{id, SYSTEM_PAGES_PER_RECORD},
        freed_tree_records_{id, FREED_TREE_PAGES_PER_RECORD} {
    slot_.transaction_id = id;
  }

  StorageResult<> run(TableTreeMut& tables) {
    ZOLT_ASSIGN(slot_.data_root, tables.finalize());
    ZOLT_TRY(record_data_pages(tables.freed_pages()));
    return settings_.durability == Durability::None ? non_durable_commit() : durable_commit();
  }

 private:
  StorageResult<BtreeMut*> open(const TableDefinition& table) {
    const auto staged = system_.get_or_create_table(table);
    if (!staged) return tl::unexpected(system_table_error(staged.error()));
    return &(*staged)->tree;
  }

  StorageResult<> write_data_list(const TableDefinition& table, PageNumbers& pages) {
    ZOLT_ASSIGN(BtreeMut* const tree, open(table));
    return PageListWriter{slot_.transaction_id, DATA_PAGES_PER_RECORD}.write_page_list(*tree,
                                                                                       pages);
  }

  StorageResult<> record_data_pages(PageNumbers& freed) {
    // Restoring a savepoint needs what was allocated since. So far only user pages have been.
    const auto savepoint = tracker_.first_savepoint();
    auto allocated = mem_.format_3() && savepoint ? mem_.uncommitted_pages() : PageNumbers();
    if (mem_.format_3()) {
      ZOLT_TRY(write_data_list(DATA_PAGES_UNREACHABLE, freed));
    } else {
      move_pages(freed, legacy_freed_pages_);
    }
    ZOLT_TRY(write_data_list(DATA_PAGES_ALLOCATED, allocated));
    ZOLT_ASSIGN(BtreeMut* const tree, open(DATA_PAGES_ALLOCATED));
    ZOLT_TRY(extract_below(*tree, savepoint.value_or(UINT64_MAX)));
    return {};
  }

  StorageResult<> free_all(const PageNumbers& pages) {
    for (const PageNumber page : pages) ZOLT_TRY(mem_.free(page));
    return {};
  }

  StorageResult<> release_unreachable_pages() {
    const TransactionId bound = tracker_.release_bound(slot_.transaction_id);
    ZOLT_ASSIGN(BtreeMut* const data, open(DATA_PAGES_UNREACHABLE));
    ZOLT_ASSIGN(BtreeMut* const system, open(SYSTEM_PAGES_UNREACHABLE));
    for (BtreeMut* tree : {&freed_tree_, data, system}) {
      ZOLT_ASSIGN(const PageNumbers pages, extract_below(*tree, bound));
      ZOLT_TRY(free_all(pages));
    }
    return {};
  }

  // Empties the lists of freed pages into records. Without `defer_frees`, those that only the last
  // commit's system trees need stay in `post_commit_frees_` instead. Writing a record can free
  // further pages, hence the loops.
  StorageResult<> store_freed_pages(bool defer_frees) {
    ZOLT_TRY(system_.flush_table_root_updates());
    PageNumbers& system_freed = system_.freed_pages();
    if (!mem_.format_3()) move_pages(system_freed, legacy_freed_pages_);
    if (!defer_frees) move_pages(system_freed, post_commit_frees_);
    while (!system_freed.empty()) {
      ZOLT_ASSIGN(BtreeMut* const tree, open(SYSTEM_PAGES_UNREACHABLE));
      ZOLT_TRY(system_records_.write_page_list(*tree, system_freed));
      ZOLT_TRY(system_.flush_table_root_updates());
    }
    for (;;) {
      if (defer_frees) move_pages(post_commit_frees_, legacy_freed_pages_);
      if (legacy_freed_pages_.empty()) return {};
      ZOLT_TRY(freed_tree_records_.write_record(freed_tree_, legacy_freed_pages_));
    }
  }

  StorageResult<> save_allocator_state() {
    ZOLT_ASSIGN(BtreeMut* const table, open(ALLOCATOR_STATE));
    for (bool saved = false; !saved;) {
      ZOLT_ASSIGN(const size_t regions,
                  reserve_allocator_state(mem_, *table, slot_.transaction_id));
      ZOLT_TRY(store_freed_pages(true));
      ZOLT_ASSIGN(saved, try_save_allocator_state(mem_, *table, regions));
    }
    return {};
  }

  // Every path that this writes was copied before, so it allocates and frees nothing.
  StorageResult<> finalize_roots() {
    ZOLT_ASSIGN(slot_.system_root, system_.finalize());
    ZOLT_ASSIGN(slot_.freed_root, freed_tree_.finalize_dirty_checksums());
    return {};
  }

  StorageResult<> durable_commit() {
    ZOLT_TRY(release_unreachable_pages());
    ZOLT_TRY(system_.delete_table(ALLOCATOR_STATE.name));
    ZOLT_TRY(settings_.quick_repair ? save_allocator_state()
                                    : store_freed_pages(tracker_.first_savepoint().has_value()));
    ZOLT_TRY(finalize_roots());
    ZOLT_TRY(mem_.commit(slot_, settings_.two_phase_commit || settings_.quick_repair));
    tracker_.release_non_durable_commits();
    return free_all(post_commit_frees_);
  }

  StorageResult<> non_durable_commit() {
    ZOLT_TRY(store_freed_pages(true));
    ZOLT_TRY(finalize_roots());
    ZOLT_TRY(mem_.non_durable_commit(slot_));
    tracker_.add_non_durable_commit(slot_.transaction_id);
    return {};
  }

  TransactionalMemory& mem_;
  TransactionTracker& tracker_;
  const CommitSettings settings_;
  CommitSlot slot_;
  PageNumbers legacy_freed_pages_;  // bound for the freed tree
  PageNumbers post_commit_frees_;   // reusable once this commit is on the disk
  TableTreeMut system_;
  BtreeMut freed_tree_;
  PageListWriter system_records_;
  PageListWriter freed_tree_records_;
};

}  // namespace

Writer::Writer(std::shared_ptr<OpenStore> store)
    : store_(std::move(store)),
      id_(store_->tracker.start_write_transaction()),
      tables_(store_->mem, store_->mem.current_slot().data_root) {}

StorageResult<> Writer::check_changeable() const {
  if (!store_) return tl::unexpected(StorageError(StorageError::Io, "the transaction has ended"));
  if (broken_) return tl::unexpected(StorageError(StorageError::PreviousIo));
  return store_->mem.check_usable();
}

Result<StagedTable*, TableError> Writer::open_table(const TableDefinition& table,
                                                    SourceLocation location) {
  if (const StagedTable* open = tables_.staged(table.name); open != nullptr && open->open_at) {
    return tl::unexpected(table_already_open(table.name, *open->open_at));
  }
  auto staged = change([&] { return tables_.get_or_create_table(table); });
  if (staged) {
    (*staged)->open_at = location;
  } else if (staged.error().kind() != TableError::Storage) {
    broken_ = false;  // a refused type has changed nothing
  }
  return staged;
}

void Writer::end() { std::exchange(store_, nullptr)->tracker.end_write_transaction(); }

StorageResult<> Writer::commit(CommitSettings settings) {
  if (!store_) return check_changeable();
  const ScopeExit finish([&] {
    // The allocators may be ahead of the file, and only an open can bring them together.
    if (broken_) store_->mem.set_needs_recovery();
    end();
  });
  return change([&] { return Commit(*store_, id_, settings).run(tables_); });
}

StorageResult<> Writer::abort() {
  if (!store_) return {};
  auto result = store_->mem.rollback_uncommitted_writes();
  if (!result) store_->mem.set_needs_recovery();
  end();
  return result;
}

}  // namespace zolt::store
