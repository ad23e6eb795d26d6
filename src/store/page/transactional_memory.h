// The page store: everything above it reads, allocates, frees and commits pages through it.
#pragma once

#include <unordered_set>

#include "base/guarded.h"
#include "store/page/allocators.h"
#include "store/page/header.h"
#include "store/page/page_cache.h"

namespace zolt::store {

struct PageRef {
  PageBuffer buffer;
  PageNumber number;
};

// A page in the write buffer, whose bytes may be changed while this is held.
struct MutablePage : PageRef {};

enum class PageHint : uint8_t {
  Committed,  // not written by the running transaction: safe on any thread
  None,
};

struct NewFileOptions {
  uint32_t page_size;
  uint64_t region_size;
  uint8_t version;
};

// `get_page` with `PageHint::Committed`, `current_slot` and `check_usable` are for any thread. The
// rest belongs to the holder of the writer slot, or to the open and close that surround all use.
class TransactionalMemory {
 public:
  TransactionalMemory(std::unique_ptr<StorageBackend> file, uint64_t read_cache_bytes,
                      uint64_t write_cache_bytes)
      : cache_(std::move(file), read_cache_bytes, write_cache_bytes) {}

  // Opening and closing (open.cpp).

  // Initialises an empty file and reads the header. Afterwards either the allocators are loaded, or
  // `load_allocators` or `end_repair` must follow.
  Result<void, DatabaseError> open(const NewFileOptions& options);
  bool needs_repair() const { return needs_recovery_; }
  // Whether the region headers of a closed file were found damaged.
  bool region_headers_rejected() const { return region_headers_rejected_; }
  StorageResult<> load_allocators(Allocators saved);
  void swap_primary_slot();
  // Commits the primary slot again, over the allocation state that the repair found.
  StorageResult<> end_repair(Allocators rebuilt);
  // Marks the file on the disk as in use, until `close`.
  StorageResult<> begin_writable();
  // Marks the file closed cleanly, unless it needs recovery. Once: a later call does nothing. It
  // runs as the page store is released, and so throws nothing: a failure, also for want of
  // memory, leaves the file as the last commit left it, to be repaired by the next open.
  StorageResult<> close() noexcept;

  // Pages.

  uint32_t get_page_size() const { return geometry_.page_size; }
  StorageResult<PageRef> get_page(PageNumber number, PageHint hint);
  StorageResult<MutablePage> get_page_mut(const PageRef& page);
  // A page of the running transaction, of at least `size` bytes: zeroed, or not initialised for
  // a caller that writes every byte.
  StorageResult<MutablePage> allocate(uint64_t size, bool zeroed = true);
  bool uncommitted(PageNumber page) const { return uncommitted_pages_.contains(page.packed()); }
  bool uncommitted(const PageRef& page) const {
    return page.buffer.buffered() || uncommitted(page.number);
  }
  std::vector<PageNumber> uncommitted_pages() const;
  size_t uncommitted_count() const { return uncommitted_pages_.size(); }
  // For a page that an earlier commit allocated.
  StorageResult<> free(PageNumber page);
  StorageResult<bool> free_if_uncommitted(PageNumber page);

  // Commits.

  CommitSlot current_slot() const { return current_slot_.get(); }
  bool format_3() const { return format_version_ == FILE_FORMAT_VERSION3; }
  bool used_two_phase_commit() const { return header_.two_phase_commit; }
  // `PreviousIo` once the file or a commit has failed.
  StorageResult<> check_usable() const;
  void set_needs_recovery() { needs_recovery_ = true; }
  StorageResult<> commit(CommitSlot slot, bool two_phase);
  StorageResult<> non_durable_commit(const CommitSlot& slot);
  StorageResult<> rollback_uncommitted_writes();

  // The allocation state, for saving and checking it.

  const DatabaseLayout& layout() const { return header_.layout; }
  Allocators& allocators() { return allocators_; }
  // Version 2 keeps the region tracker in a page that no tree names.
  std::optional<PageNumber> tracker_page() const {
    return format_3() ? std::nullopt : std::optional(header_.tracker_page);
  }

 private:
  StorageResult<> initialize(const NewFileOptions& options);
  StorageResult<> begin_recovery(uint64_t file_len);
  StorageResult<bool> load_region_headers();
  StorageResult<> write_region_headers();
  StorageResult<> claim_region_tracker_page();
  StorageResult<> write_clean_close();

  bool contains(PageNumber page) const {
    return page.page_index < geometry_.num_pages >> page.page_order &&
           geometry_.page_offset(page) + geometry_.page_len(page) <= layout_len_;
  }
  void set_layout(const DatabaseLayout& layout);
  StorageResult<PageNumber> allocate_block(uint64_t size);
  StorageResult<> grow(uint8_t order);
  StorageResult<> release(PageNumber page);
  StorageResult<bool> try_shrink();
  StorageResult<> write_header_and_sync(bool with_magic = true);

  PagedCachedFile cache_;
  RegionLayout geometry_;
  uint8_t format_version_ = 0;
  std::atomic<uint64_t> layout_len_ = 0;
  std::atomic<bool> needs_recovery_ = true;
  Guarded<CommitSlot> current_slot_;  // what a new transaction sees

  DatabaseHeader header_;
  Allocators allocators_;
  std::unordered_set<uint64_t> uncommitted_pages_;  // packed page numbers
  bool region_headers_rejected_ = false;
  bool closed_ = false;
};

}  // namespace zolt::store
