#include "store/txn/repair.h"

#include <algorithm>

#include "store/txn/allocator_state.h"

namespace zolt::store {
namespace {

StorageResult<> visit_committed_pages(TransactionalMemory& mem, const PageVisitor& visit) {
  const CommitSlot slot = mem.current_slot();
  ZOLT_TRY(TableTree{mem, slot.data_root}.visit_all_pages(visit));
  ZOLT_TRY(TableTree{mem, slot.system_root}.visit_all_pages(visit));
  return visit_all_pages({&mem, PAGE_LIST_SHAPE}, slot.freed_root, visit);
}

// A page that a crash left unwritten may hold anything, so a malformed one is only a mismatch.
StorageResult<bool> verify_primary_checksums(TransactionalMemory& mem) {
  const auto verified = visit_committed_pages(mem, verify_checksum);
  if (!verified && verified.error().kind() != StorageError::Corrupted) {
    return tl::unexpected(verified.error());
  }
  return verified.has_value();
}

StorageResult<Allocators> mark_tree_pages(TransactionalMemory& mem) {
  Allocators allocators(mem.layout());
  ZOLT_TRY(visit_committed_pages(mem, [&](const PageRef& page, const TreeShape&, Checksum) {
    return allocators.record_alloc(page.number);
  }));
  return allocators;
}

// Pages that are listed as freed stay allocated until a commit releases them.
StorageResult<> mark_page_list_pages(TransactionalMemory& mem, Allocators& allocators) {
  const auto mark = [&](PageNumber page) { return allocators.record_alloc(page); };
  const CommitSlot slot = mem.current_slot();
  ZOLT_TRY(for_each_listed_page(mem, slot.freed_root, mark));
  for (const auto& table : {DATA_PAGES_UNREACHABLE, SYSTEM_PAGES_UNREACHABLE}) {
    const auto stored = TableTree{mem, slot.system_root}.get_table(table);
    if (!stored) {
      return tl::unexpected(stored.error().storage_error().value_or(
          corrupted("Unable to open {}", table.name).value()));
    }
    if (*stored) ZOLT_TRY(for_each_listed_page(mem, (*stored)->root, mark));
  }
  return {};
}

Result<void, DatabaseError> do_repair(TransactionalMemory& mem,
                                      const std::function<void(RepairProgress&)>& on_repair) {
  const auto report = [&](double done) -> Result<void, DatabaseError> {
    RepairProgress progress{done};
    if (on_repair) on_repair(progress);
    if (progress.aborted) return tl::unexpected(repair_aborted());
    return {};
  };
  ZOLT_TRY(report(0.0));
  ZOLT_ASSIGN(bool whole, verify_primary_checksums(mem));
  if (!whole) {
    if (mem.used_two_phase_commit())
      return corrupted("Primary is corrupted despite 2-phase commit");
    ZOLT_TRY(report(0.3));
    mem.swap_primary_slot();
    ZOLT_ASSIGN(whole, verify_primary_checksums(mem));
    if (!whole) return corrupted("Failed to repair database. All roots are corrupted");
  }
  ZOLT_TRY(report(0.6));
  ZOLT_ASSIGN(Allocators allocators, mark_tree_pages(mem));
  ZOLT_TRY(report(0.9));
  ZOLT_TRY(mark_page_list_pages(mem, allocators));
  ZOLT_TRY(mem.end_repair(std::move(allocators)));
  return {};
}

}  // namespace

Result<void, DatabaseError> recover(TransactionalMemory& mem,
                                    const std::function<void(RepairProgress&)>& on_repair) {
  if (!mem.region_headers_rejected()) {
    ZOLT_ASSIGN(auto saved, load_allocator_state(mem));
    if (saved) {
      ZOLT_TRY(mem.load_allocators(*std::move(saved)));
      return {};
    }
  }
  return do_repair(mem, on_repair);
}

StorageResult<> check_integrity(TransactionalMemory& mem) {
  ZOLT_TRY(mem.check_usable());
  ZOLT_TRY(visit_committed_pages(mem, verify_checksum));
  ZOLT_ASSIGN(Allocators found, mark_tree_pages(mem));
  ZOLT_TRY(mark_page_list_pages(mem, found));
  if (const auto page = mem.tracker_page()) ZOLT_TRY(found.record_alloc(*page));
  const auto same = std::mem_fn(&BuddyAllocator::same_allocations);
  if (std::ranges::equal(found.regions(), mem.allocators().regions(), same)) return {};
  return corrupted("The allocated pages differ from those in use");
}

}  // namespace zolt::store
