#include "store/page/transactional_memory.h"

namespace zolt::store {

void TransactionalMemory::set_layout(const DatabaseLayout& layout) {
  header_.layout = layout;
  layout_len_ = layout.len();
}

StorageResult<PageRef> TransactionalMemory::get_page(PageNumber number, PageHint hint) {
  if (!contains(number)) return corrupted("Page {} lies outside the file", number.text());
  const uint64_t offset = geometry_.page_offset(number);
  const uint64_t length = geometry_.page_len(number);
  ZOLT_ASSIGN(auto buffer, hint == PageHint::Committed ? cache_.read_committed(offset, length)
                                                       : cache_.read(offset, length));
  return PageRef{std::move(buffer), number};
}

StorageResult<MutablePage> TransactionalMemory::get_page_mut(const PageRef& page) {
  if (page.buffer.buffered()) return MutablePage{page};
  if (!uncommitted(page.number)) return corrupted("Page {} is used twice", page.number.text());
  ZOLT_ASSIGN(auto buffer,
              cache_.write(geometry_.page_offset(page.number), page.buffer.size(), false));
  // The caller has checked the bytes that it holds, and goes on by what it found in them.
  if (buffer.data() != page.buffer.data() && buffer.bytes() != page.buffer.bytes()) {
    return corrupted("Page {} changed while in use", page.number.text());
  }
  return MutablePage{{std::move(buffer), page.number}};
}

StorageResult<> TransactionalMemory::grow(uint8_t order) {
  const DatabaseLayout larger = header_.layout.grown(order);
  if (larger.num_regions() > MAX_REGIONS) {
    return tl::unexpected(StorageError::io(std::make_error_code(std::errc::file_too_large)));
  }
  // Synced, because a header that reached the disk before the length would name a layout longer
  // than the file, which no open accepts.
  ZOLT_TRY(cache_.resize(larger.len()));
  ZOLT_TRY(cache_.sync());
  set_layout(larger);
  return allocators_.resize_to(larger);
}

StorageResult<PageNumber> TransactionalMemory::allocate_block(uint64_t size) {
  const auto order = static_cast<uint8_t>(std::bit_width((size - 1) / geometry_.page_size));
  if (order > BuddyAllocator::max_order_for(geometry_.num_pages)) {
    return tl::unexpected(StorageError(StorageError::ValueTooLarge, std::to_string(size)));
  }
  for (;;) {
    if (const auto page = allocators_.alloc(order)) return *page;
    ZOLT_TRY(grow(order));
  }
}

StorageResult<MutablePage> TransactionalMemory::allocate(uint64_t size, bool zeroed) {
  ZOLT_ASSIGN(const PageNumber number, allocate_block(size));
  uncommitted_pages_.insert(number.packed());
  ZOLT_ASSIGN(auto buffer, cache_.write(geometry_.page_offset(number), geometry_.page_len(number),
                                        true, zeroed));
  return MutablePage{{std::move(buffer), number}};
}

std::vector<PageNumber> TransactionalMemory::uncommitted_pages() const {
  std::vector<PageNumber> pages;
  pages.reserve(uncommitted_pages_.size());
  for (const uint64_t packed : uncommitted_pages_) pages.push_back(PageNumber::unpack(packed));
  return pages;
}

StorageResult<> TransactionalMemory::release(PageNumber page) {
  ZOLT_TRY(allocators_.free(page));
  cache_.discard(geometry_.page_offset(page));
  return {};
}

StorageResult<> TransactionalMemory::free(PageNumber page) {
  if (uncommitted(page) || page == tracker_page()) {
    return corrupted("Page {} is listed as freed but is in use", page.text());
  }
  return release(page);
}

StorageResult<bool> TransactionalMemory::free_if_uncommitted(PageNumber page) {
  if (uncommitted_pages_.erase(page.packed()) == 0) return false;
  ZOLT_TRY(release(page));
  return true;
}

StorageResult<> TransactionalMemory::check_usable() const {
  if (!needs_recovery_ && !cache_.io_failed()) return {};
  return tl::unexpected(StorageError(StorageError::PreviousIo));
}

StorageResult<> TransactionalMemory::write_header_and_sync(bool with_magic) {
  const HeaderBytes bytes = header_.to_bytes(with_magic);
  ZOLT_TRY(cache_.flush_write_buffer());
  ZOLT_TRY(cache_.write_uncached(0, {bytes.data(), bytes.size()}));
  return cache_.sync();
}

StorageResult<bool> TransactionalMemory::try_shrink() {
  const BuddyAllocator& last = allocators_.regions().back();
  const uint32_t tail = last.trailing_free_pages();
  const bool whole_region = tail == last.len() && allocators_.regions().size() > 1;
  const uint32_t removed = whole_region ? tail : tail / 2;
  if (tail < last.len() / 2 || removed == 0) return false;
  set_layout(header_.layout.shrunk(removed));
  ZOLT_TRY(allocators_.resize_to(header_.layout));
  return true;
}

StorageResult<> TransactionalMemory::commit(CommitSlot slot, bool two_phase) {
  ZOLT_TRY(check_usable());
  ZOLT_ASSIGN(const bool shrunk, try_shrink());
  slot.version = format_version_;
  header_.secondary() = slot;
  if (two_phase) ZOLT_TRY(write_header_and_sync());
  header_.swap_primary_slot();
  header_.two_phase_commit = two_phase;
  ZOLT_TRY(write_header_and_sync());
  if (shrunk) ZOLT_TRY(cache_.resize(layout_len_));
  uncommitted_pages_ = decltype(uncommitted_pages_)();  // `clear` would keep a large bucket array
  current_slot_.set(slot);
  return {};
}

StorageResult<> TransactionalMemory::non_durable_commit(const CommitSlot& slot) {
  ZOLT_TRY(check_usable());
  ZOLT_TRY(cache_.flush_write_buffer());
  uncommitted_pages_ = decltype(uncommitted_pages_)();
  current_slot_.set(slot);
  return {};
}

StorageResult<> TransactionalMemory::rollback_uncommitted_writes() {
  ZOLT_TRY(check_usable());
  for (const uint64_t packed : std::exchange(uncommitted_pages_, {})) {
    ZOLT_TRY(release(PageNumber::unpack(packed)));
  }
  return {};
}

}  // namespace zolt::store
