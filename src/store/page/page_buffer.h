#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <span>
#include <utility>

#include "store/types.h"

namespace zolt::store {

// A shared handle on the bytes of one page. They outlive the page's place in the cache and in the
// file, so whoever borrows from a page only has to hold one of these.
class PageBuffer {
 public:
  PageBuffer() = default;
  // The bytes are not initialised.
  explicit PageBuffer(size_t size)
      : shared_(new (::operator new(sizeof(Shared) + size)) Shared{.size = size}) {}
  PageBuffer(const PageBuffer& other) : shared_(other.shared_) {
    if (shared_ != nullptr) shared_->holders.fetch_add(1, std::memory_order_relaxed);
  }
  PageBuffer(PageBuffer&& other) noexcept : shared_(std::exchange(other.shared_, nullptr)) {}
  PageBuffer& operator=(PageBuffer other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~PageBuffer() {
    if (shared_ != nullptr && shared_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      destroy(shared_);
    }
  }

  explicit operator bool() const { return shared_ != nullptr; }
  char* data() const { return reinterpret_cast<char*>(shared_ + 1); }
  size_t size() const { return shared_->size; }
  Bytes bytes() const { return {data(), size()}; }
  std::span<char> span() const { return {data(), size()}; }
  bool held_elsewhere() const { return shared_->holders.load(std::memory_order_acquire) > 1; }

  // Whether the bytes are in the write buffer. Only the writer looks at this.
  bool& buffered() const { return shared_->buffered; }
  std::atomic<bool>& recently_used() const { return shared_->recently_used; }
  // Names the tree shape for which the structure was found sound; 0 for none.
  std::atomic<uint64_t>& checked_as() const { return shared_->checked_as; }

 private:
  struct Shared {
    std::atomic<uint32_t> holders = 1;
    std::atomic<bool> recently_used = false;
    bool buffered = false;
    std::atomic<uint64_t> checked_as = 0;
    size_t size;
  };

  [[gnu::noinline]] static void destroy(Shared* shared) { ::operator delete(shared); }

  Shared* shared_ = nullptr;
};

// A value read from a table, in place. It stays readable for as long as the guard lives.
class AccessGuard {
 public:
  AccessGuard(PageBuffer memory, Bytes value) : memory_(std::move(memory)), value_(value) {}
  static AccessGuard copy_of(Bytes value) {
    const PageBuffer copy(value.size());
    value.copy(copy.data(), value.size());
    return {copy, copy.bytes()};
  }

  Bytes value() const { return value_; }

 private:
  PageBuffer memory_;
  Bytes value_;
};

using OptionalValue = std::optional<AccessGuard>;

// A key with its value, borrowed from a page.
struct Entry {
  Bytes key;
  Bytes value;
};

}  // namespace zolt::store
