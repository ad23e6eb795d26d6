#include "store/page/page_cache.h"

#include <algorithm>
#include <mutex>

namespace zolt::store {
namespace {

// Neighbouring pages are joined into writes of up to this many bytes.
constexpr size_t MAX_WRITE_BYTES = 1 << 20;

StorageResult<PageBuffer> of_length(PageBuffer page, uint64_t offset, size_t length) {
  if (page.size() == length) return page;
  return corrupted("cache inconsistency {} != {} for offset {}", length, page.size(), offset);
}

}  // namespace

template <class Call>
auto PagedCachedFile::call_backend(Call call)
    -> StorageResult<typename decltype(call())::value_type> {
  if (io_failed_) return tl::unexpected(StorageError(StorageError::PreviousIo));
  auto result = call();
  if (!result) io_failed_ = true;
  return result.map_error(StorageError::io);
}

StorageResult<> PagedCachedFile::read_uncached(uint64_t offset, std::span<char> buffer) {
  return call_backend([&] { return file_->read(offset, buffer); });
}

StorageResult<> PagedCachedFile::write_uncached(uint64_t offset, Bytes bytes) {
  return call_backend([&] { return file_->write(offset, bytes); });
}

StorageResult<uint64_t> PagedCachedFile::raw_file_len() {
  return call_backend([&] { return file_->len(); });
}

// Only free pages are ever cut off, and those have left the caches already.
StorageResult<> PagedCachedFile::resize(uint64_t length) {
  return call_backend([&] { return file_->set_len(length); });
}

StorageResult<> PagedCachedFile::sync() {
  return call_backend([&] { return file_->sync_data(); });
}

void PagedCachedFile::cache(uint64_t offset, PageBuffer page) {
  Shard& shard = shard_of(offset);
  const std::lock_guard lock(shard.mutex);
  read_cache_used_ += page.size();
  if (const auto replaced = shard.pages.insert(offset, std::move(page))) {
    read_cache_used_ -= replaced.size();
  }
  while (read_cache_used_ > read_cache_limit_) {
    const auto evicted = shard.pages.pop_oldest(false);
    if (!evicted) break;
    read_cache_used_ -= evicted->page.size();
  }
}

StorageResult<PageBuffer> PagedCachedFile::read_committed(uint64_t offset, size_t length) {
  {
    Shard& shard = shard_of(offset);
    const std::shared_lock lock(shard.mutex);
    if (auto page = shard.pages.get(offset)) return of_length(std::move(page), offset, length);
  }
  PageBuffer page(length);
  ZOLT_TRY(read_uncached(offset, page.span()));
  cache(offset, page);
  return page;
}

StorageResult<PageBuffer> PagedCachedFile::read(uint64_t offset, size_t length) {
  if (auto page = write_buffer_.get(offset)) return of_length(std::move(page), offset, length);
  return read_committed(offset, length);
}

StorageResult<PageBuffer> PagedCachedFile::write(uint64_t offset, size_t length, bool overwrite,
                                                 bool zeroed) {
  PageBuffer page;
  if (overwrite) {
    page = PageBuffer(length);
    if (zeroed) std::ranges::fill(page.span(), '\0');
  } else {
    ZOLT_ASSIGN(page, read(offset, length));
    if (page.buffered()) return page;
  }
  discard(offset);

  if (write_buffer_used_ + length > write_buffer_limit_) ZOLT_TRY(make_room(length));
  page.buffered() = true;
  write_buffer_used_ += length;
  write_buffer_.insert(offset, page);
  return page;
}

// Writes out every page that is not in use and was not used since the last time, or failing that
// every page not in use, so that many go at once and neighbours are joined. Pages that are used
// again and again, such as the branches above the leaves being filled, stay.
StorageResult<> PagedCachedFile::make_room(uint64_t length) {
  auto pages = write_buffer_.take_all();
  std::vector<LRUCache::Slot> evicted;
  uint64_t evicted_bytes = 0;
  for (auto& slot : pages) {
    if (!slot.page.held_elsewhere() &&
        !slot.page.recently_used().exchange(false, std::memory_order_relaxed)) {
      evicted_bytes += slot.page.size();
      evicted.push_back(std::move(slot));
    }
  }
  const bool enough = write_buffer_used_ - evicted_bytes + length <= write_buffer_limit_;
  for (auto& slot : pages) {
    if (!slot.page) continue;
    if (enough || slot.page.held_elsewhere()) {
      write_buffer_.insert(slot.offset, std::move(slot.page));
    } else {
      evicted.push_back(std::move(slot));
    }
  }
  if (!enough) std::ranges::sort(evicted, {}, &LRUCache::Slot::offset);
  // They go on to the read cache, where the commit finds them to compute checksums.
  return write_out(std::move(evicted));
}

// Pages that fail to be written are lost with their transaction, which can no longer commit.
StorageResult<> PagedCachedFile::write_out(std::vector<LRUCache::Slot> pages) {
  for (const auto& slot : pages) {
    slot.page.buffered() = false;
    write_buffer_used_ -= slot.page.size();
  }
  std::string joined;
  for (size_t first = 0, end = 0; first < pages.size(); first = end) {
    uint64_t next = pages[first].offset + pages[first].page.size();
    for (end = first + 1; end < pages.size() && pages[end].offset == next &&
                          next + pages[end].page.size() - pages[first].offset <= MAX_WRITE_BYTES;
         ++end) {
      next += pages[end].page.size();
    }
    if (end == first + 1) {
      ZOLT_TRY(write_uncached(pages[first].offset, pages[first].page.bytes()));
      continue;
    }
    joined.clear();
    for (size_t page = first; page < end; ++page) joined += pages[page].page.bytes();
    ZOLT_TRY(write_uncached(pages[first].offset, joined));
  }
  for (auto& slot : pages) cache(slot.offset, std::move(slot.page));
  return {};
}

StorageResult<> PagedCachedFile::flush_write_buffer() {
  return write_out(write_buffer_.take_all());
}

void PagedCachedFile::discard(uint64_t offset) {
  if (const auto pending = write_buffer_.remove(offset)) {
    pending.buffered() = false;
    write_buffer_used_ -= pending.size();
  }
  Shard& shard = shard_of(offset);
  const std::lock_guard lock(shard.mutex);
  if (const auto cached = shard.pages.remove(offset)) read_cache_used_ -= cached.size();
}

void PagedCachedFile::clear_read_cache() {
  for (Shard& shard : read_cache_) {
    const std::lock_guard lock(shard.mutex);
    for (const auto& slot : shard.pages.take_all()) read_cache_used_ -= slot.page.size();
  }
}

}  // namespace zolt::store
