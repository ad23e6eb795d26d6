// How the page store opens, creates and closes its file.
#include <algorithm>
#include <exception>
#include <new>

#include "store/page/transactional_memory.h"

namespace zolt::store {
namespace {

constexpr uint64_t MIN_USABLE_BYTES = 1 << 20;
constexpr uint32_t REGION_HEADER_VERSION = 1;
constexpr size_t REGION_HEADER_PREFIX = 8;

// Refuses layout words that would size an allocation or an offset absurdly.
StorageResult<> check_layout(const DatabaseLayout& layout, uint32_t page_size, uint64_t file_len) {
  // The order matters: the page size and region shape are settled before the counts, and the
  // counts are bounded before `len()` multiplies them. A zero `num_pages` would also become a
  // divisor in `recalculate`.
  const RegionLayout& full = layout.full_region;
  if (full.page_size != page_size) {
    return corrupted("Page size is {}, expected {}", full.page_size, page_size);
  }
  if (full.num_pages == 0 || full.num_pages > MAX_REGION_PAGES ||
      full.header_pages != Allocators::region_layout_for(full.num_pages, page_size).header_pages) {
    return corrupted("Invalid regions of {} data pages and {} header pages", full.num_pages,
                     full.header_pages);
  }
  if (layout.num_regions() == 0 || layout.num_regions() > MAX_REGIONS ||
      layout.trailing_data_pages > full.num_pages) {
    return corrupted("Invalid layout of {} full regions and {} trailing pages",
                     layout.full_region_count, layout.trailing_data_pages);
  }
  // A longer file passes here; `open` then treats it as unclean.
  if (file_len < layout.len()) {
    return corrupted("File has {} bytes, its layout needs {}", file_len, layout.len());
  }
  return {};
}

}  // namespace

StorageResult<> TransactionalMemory::initialize(const NewFileOptions& options) {
  const uint32_t page_size = options.page_size;
  const uint64_t region_pages =
      std::min<uint64_t>(options.region_size / page_size, MAX_REGION_PAGES);
  geometry_ = Allocators::region_layout_for(static_cast<uint32_t>(region_pages), page_size);
  // With 4096-byte pages this is 256 pages, with 256 KiB pages the minimum of 10, plus room for
  // the region tracker.
  const uint64_t data_pages = std::max<uint64_t>(MIN_USABLE_BYTES / page_size, 10) +
                              ceil_div(allocators_.tracker().stored_size(), page_size);
  set_layout(DatabaseLayout::recalculate(data_pages, geometry_));
  ZOLT_TRY(cache_.resize(layout_len_));

  allocators_ = Allocators(header_.layout);
  ZOLT_ASSIGN(header_.tracker_page, allocate_block(allocators_.tracker().stored_size()));
  header_.two_phase_commit = true;
  // Both slots start out alike, with empty roots and transaction 0, so either can serve as the
  // primary.
  header_.slots.fill({.version = options.version});
  ZOLT_TRY(write_region_headers());
  // The magic comes last, so that a half-made file is never taken for a store.
  ZOLT_TRY(write_header_and_sync(false));
  return write_header_and_sync();
}

Result<void, DatabaseError> TransactionalMemory::open(const NewFileOptions& options) {
  ZOLT_ASSIGN(uint64_t file_len, cache_.raw_file_len());
  // An empty file is first made into a store and then opened like an existing one, reading back
  // the header just written.
  if (file_len == 0) {
    ZOLT_TRY(initialize(options));
    file_len = layout_len_;
  }
  HeaderBytes bytes{};
  // A short file leaves the rest of `bytes` zero, so the magic can be compared before the length
  // is judged. A short file of another kind is thus reported as invalid data, a cut-off store as
  // corrupted.
  ZOLT_TRY(cache_.read_uncached(0, {bytes.data(), std::min<uint64_t>(file_len, bytes.size())}));
  if (!Bytes(bytes.data(), bytes.size()).starts_with(FILE_MAGIC)) {
    return tl::unexpected(StorageError(StorageError::Io, "invalid data"));
  }
  if (file_len < bytes.size()) return corrupted("File ends inside its header");

  RepairInfo damage;
  ZOLT_ASSIGN(std::tie(header_, damage), DatabaseHeader::from_bytes(bytes));
  ZOLT_TRY(check_layout(header_.layout, options.page_size, file_len));
  geometry_ = header_.layout.full_region;
  set_layout(header_.layout);

  // `check_layout` has refused a file that is too short, so a different length means a longer one.
  // A damaged secondary slot alone does not count as unclean, because the primary is enough to go
  // on.
  const bool unclean =
      header_.recovery_required || file_len != layout_len_ || damage.primary_slot_corrupted;
  if (unclean) ZOLT_TRY(header_.pick_primary_slot(damage));
  // Every header write gives both slots a fresh checksum, which must never vouch for damage.
  if (damage.primary_slot_corrupted || damage.secondary_slot_corrupted) {
    // This has to follow `pick_primary_slot`, or the copy could overwrite the good slot with the
    // damaged one.
    header_.secondary() = header_.primary();
  }
  // Keeps the increment in `end_repair` far from wrapping around.
  if (std::max(header_.slots[0].transaction_id, header_.slots[1].transaction_id) > INT64_MAX) {
    return corrupted("Transaction id is out of range");
  }
  format_version_ = header_.primary().version;
  current_slot_.set(header_.primary());

  if (unclean) ZOLT_TRY(begin_recovery(file_len));
  // After an unclean end the region headers may be older than the last commit, and
  // `write_clean_close` writes none for format 3, so in both cases there is nothing to load.
  if (unclean || format_3()) return {};
  ZOLT_ASSIGN(const bool loaded, load_region_headers());
  // Region headers that do not fit are no error: the allocators can be rebuilt, and
  // `load_allocators` then clears `needs_recovery_`.
  region_headers_rejected_ = !loaded;
  needs_recovery_ = !loaded;
  return {};
}

StorageResult<> TransactionalMemory::begin_recovery(uint64_t file_len) {
  // The layout comes from the file's real length, because the one in the header may date from
  // before the file grew.
  const auto layout = DatabaseLayout::calculate(file_len, geometry_);
  ZOLT_TRY(check_layout(layout, geometry_.page_size, file_len));
  set_layout(layout);
  header_.recovery_required = true;
  ZOLT_TRY(write_header_and_sync());
  // Cuts off the tail that fills no page or holds no data page. The header is on disk by now, with
  // its recovery flag set, so a crash before the cut just leads to another recovery.
  return file_len > layout_len_ ? cache_.resize(layout_len_) : StorageResult<>();
}

StorageResult<bool> TransactionalMemory::load_region_headers() {
  const PageNumber tracker_page = header_.tracker_page;
  // False means that the saved state cannot be used, while a failed read is returned as an error.
  // The page number comes from the disk, so it is checked before an offset is computed from it.
  if (!contains(tracker_page)) return false;
  const PageBuffer tracker(geometry_.page_len(tracker_page));
  ZOLT_TRY(cache_.read_uncached(geometry_.page_offset(tracker_page), tracker.span()));

  // The partial last region must have a state of this size too, since it is compared with the same
  // number; its real page count is checked through `len()`.
  const size_t state_size = BuddyAllocator::stored_size(geometry_.num_pages);
  const PageBuffer saved(REGION_HEADER_PREFIX + state_size);
  std::vector<BuddyAllocator> regions;
  for (uint32_t region = 0; region < header_.layout.num_regions(); ++region) {
    ZOLT_TRY(cache_.read_uncached(geometry_.region_offset(region), saved.span()));
    if (load<uint8_t>(saved.data()) != REGION_HEADER_VERSION ||
        load<uint32_t>(saved.data() + 4) != state_size) {
      return false;
    }
    auto allocator =
        BuddyAllocator::from_bytes(saved.bytes().substr(REGION_HEADER_PREFIX), geometry_.num_pages);
    if (!allocator || allocator->len() != header_.layout.region_pages(region)) return false;
    regions.push_back(*std::move(allocator));
  }

  auto allocators = Allocators::from_saved(tracker.bytes(), std::move(regions), header_.layout);
  // If the tracker's own page were marked free, it could be handed out for other data.
  // `allocators_` is replaced only after this last check, so a rejected state leaves it as it was.
  if (!allocators || !allocators->is_allocated(tracker_page)) return false;
  allocators_ = *std::move(allocators);
  return true;
}

StorageResult<> TransactionalMemory::write_region_headers() {
  const uint64_t tracker_offset = geometry_.page_offset(header_.tracker_page);
  ZOLT_TRY(cache_.write_uncached(tracker_offset, allocators_.tracker().to_vec()));
  StateWriter writer;
  writer.bytes.reserve(geometry_.header_len());
  for (uint32_t region = 0; region < header_.layout.num_regions(); ++region) {
    BuddyAllocator& allocator = allocators_.regions()[region];
    // The order must match `load_region_headers`: version at byte 0, size at byte 4, allocator
    // state from byte 8. The buffer is reused from region to region.
    writer.bytes.clear();
    writer.constant(REGION_HEADER_VERSION);
    writer.constant(allocator.stored_size());
    allocator.code(writer);
    ZOLT_TRY(cache_.write_uncached(geometry_.region_offset(region), writer.bytes));
  }
  return {};
}

// The page that the header names must not be allocated as the tracker's when this is called. The
// next header write carries a new number to the disk.
StorageResult<> TransactionalMemory::claim_region_tracker_page() {
  // Allocating can add regions, and so enlarge the tracker again.
  for (;;) {
    const size_t size = allocators_.tracker().stored_size();
    // The block must hold the tracker and still be free. With 4096-byte pages, a tracker of 5000
    // bytes does not fit a page of order 0, but fits one of order 1 with 8192 bytes.
    if (size <= geometry_.page_len(header_.tracker_page) &&
        allocators_.record_alloc(header_.tracker_page)) {
      return {};
    }
    ZOLT_ASSIGN(header_.tracker_page, allocate_block(size));
    // The new block is given back at once, so that the next pass can claim it by the same test,
    // with the tracker's size measured again.
    ZOLT_TRY(release(header_.tracker_page));
  }
}

StorageResult<> TransactionalMemory::load_allocators(Allocators saved) {
  allocators_ = std::move(saved);
  // `saved` must not count the tracker page as allocated yet. If claiming fails, `needs_recovery_`
  // stays as it was.
  if (!format_3()) ZOLT_TRY(claim_region_tracker_page());
  needs_recovery_ = false;
  return {};
}

void TransactionalMemory::swap_primary_slot() {
  // The header changes first, because `current_slot_` takes its value from `primary()`. Pages
  // cached under the other slot are dropped, so that later reads go to the file.
  header_.swap_primary_slot();
  current_slot_.set(header_.primary());
  cache_.clear_read_cache();
}

// The file stays marked as needing recovery, so that a crash before the close never finds region
// headers that were overtaken by the repair's own commit.
StorageResult<> TransactionalMemory::end_repair(Allocators rebuilt) {
  header_.recovery_required = true;
  cache_.clear_read_cache();
  ZOLT_TRY(load_allocators(std::move(rebuilt)));
  // The repair commits the same roots under the next transaction id, so 41 becomes 42. The
  // allocators must be in place before that.
  CommitSlot slot = header_.primary();
  ++slot.transaction_id;
  return commit(slot, true);
}

StorageResult<> TransactionalMemory::begin_writable() {
  // The mark reaches the disk before this returns, so a crash during later writes makes the next
  // `open` start a recovery.
  header_.recovery_required = true;
  return write_header_and_sync();
}

StorageResult<> TransactionalMemory::close() noexcept {
  // Set before the work starts, so a second call returns success without trying again, even if the
  // first one failed.
  if (std::exchange(closed_, true)) return {};
  try {
    // An exception leaving a `noexcept` function would end the process, so it becomes an error
    // here. `bad_alloc` derives from `std::exception` and has to be caught first.
    return write_clean_close();
  } catch (const std::bad_alloc&) {
    return tl::unexpected(StorageError(StorageError::Io, "out of memory"));
  } catch (const std::exception&) {
    return tl::unexpected(StorageError(StorageError::Io));
  }
}

// Each write before the header's leaves the header asking for a repair, so that stopping anywhere
// leaves the file as the last commit left it.
StorageResult<> TransactionalMemory::write_clean_close() {
  ZOLT_TRY(check_usable());
  if (!format_3()) {
    // Releasing meets the condition of `claim_region_tracker_page`, which may move a tracker that
    // has outgrown its block. The region headers come after it, so that they record the tracker's
    // page as allocated.
    ZOLT_TRY(release(header_.tracker_page));
    ZOLT_TRY(claim_region_tracker_page());
    ZOLT_TRY(write_region_headers());
  }
  // The region headers must be on disk before the header clears the flag, because the next `open`
  // then loads them instead of rebuilding.
  ZOLT_TRY(cache_.sync());
  header_.recovery_required = false;
  return write_header_and_sync();
}

}  // namespace zolt::store
