#include "store/page/page_cache.h"

#include <algorithm>
#include <mutex>

namespace zolt::store {
namespace {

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

StorageResult<PageBuffer> PagedCachedFile::write(uint64_t offset, size_t length, bool overwrite) {
  PageBuffer page;
  if (overwrite) {
    page = PageBuffer(length);
    std::ranges::fill(page.span(), '\0');
  } else {
    ZOLT_ASSIGN(page, read(offset, length));
    if (page.buffered()) return page;
  }
  discard(offset);

  while (write_buffer_used_ + length > write_buffer_limit_) {
    auto evicted = write_buffer_.pop_oldest(true);
    if (!evicted) break;
    ZOLT_TRY(write_out(*std::move(evicted)));
  }
  page.buffered() = true;
  write_buffer_used_ += length;
  write_buffer_.insert(offset, page);
  return page;
}

// A page that fails to be written is lost with its transaction, which can no longer commit.
StorageResult<> PagedCachedFile::write_out(LRUCache::Slot slot) {
  slot.page.buffered() = false;
  write_buffer_used_ -= slot.page.size();
  ZOLT_TRY(write_uncached(slot.offset, slot.page.bytes()));
  cache(slot.offset, std::move(slot.page));
  return {};
}

StorageResult<> PagedCachedFile::flush_write_buffer() {
  for (auto& slot : write_buffer_.take_all()) ZOLT_TRY(write_out(std::move(slot)));
  return {};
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
