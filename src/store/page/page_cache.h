#pragma once

#include <array>
#include <shared_mutex>

#include "store/backend.h"
#include "store/page/lru_cache.h"

namespace zolt::store {

// The file behind a read cache and a write buffer. After the first failed file operation every
// further one fails with `PreviousIo`; cached pages can still be read.
//
// `read_committed` and `io_failed` are for any thread. The rest belongs to the holder of the writer
// slot, which is why the write buffer needs no lock.
class PagedCachedFile {
 public:
  PagedCachedFile(std::unique_ptr<StorageBackend> file, uint64_t read_cache_limit,
                  uint64_t write_buffer_limit)
      : file_(std::move(file)),
        read_cache_limit_(read_cache_limit),
        write_buffer_limit_(write_buffer_limit) {}

  bool io_failed() const { return io_failed_; }

  // For a page that cannot be in the write buffer.
  StorageResult<PageBuffer> read_committed(uint64_t offset, size_t length);
  StorageResult<PageBuffer> read(uint64_t offset, size_t length);
  // The page in the write buffer, where it stays at least while the result is held. With
  // `overwrite` it is a new one, zeroed unless `zeroed` is false.
  StorageResult<PageBuffer> write(uint64_t offset, size_t length, bool overwrite,
                                  bool zeroed = true);
  // Forgets a freed page, and its pending write.
  void discard(uint64_t offset);
  void clear_read_cache();

  StorageResult<> flush_write_buffer();
  StorageResult<> sync();

  // Past both caches.
  StorageResult<> read_uncached(uint64_t offset, std::span<char> buffer);
  StorageResult<> write_uncached(uint64_t offset, Bytes bytes);
  StorageResult<uint64_t> raw_file_len();
  StorageResult<> resize(uint64_t length);

 private:
  struct alignas(64) Shard {
    std::shared_mutex mutex;
    LRUCache pages;
  };

  template <class Call>
  auto call_backend(Call call) -> StorageResult<typename decltype(call())::value_type>;
  Shard& shard_of(uint64_t offset) { return read_cache_[offset % read_cache_.size()]; }
  void cache(uint64_t offset, PageBuffer page);
  StorageResult<> make_room(uint64_t length);
  // In file order; then on to the read cache.
  StorageResult<> write_out(std::vector<LRUCache::Slot> pages);

  std::array<Shard, 131> read_cache_;
  std::unique_ptr<StorageBackend> file_;
  std::atomic<bool> io_failed_ = false;
  const uint64_t read_cache_limit_;
  std::atomic<uint64_t> read_cache_used_ = 0;
  LRUCache write_buffer_;
  const uint64_t write_buffer_limit_;
  uint64_t write_buffer_used_ = 0;
};

}  // namespace zolt::store
