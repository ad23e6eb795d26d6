#pragma once

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string_view>
#include <utility>

namespace zolt::document {

// Bytes whose final size is not known in advance. Unlike a string it grows by `realloc`, which
// can move a large block without touching its pages; copying them costs more than parsing them.
class Buffer {
 public:
  Buffer() = default;
  Buffer(Buffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ~Buffer() { std::free(data_); }

  void append(std::string_view bytes) {
    if (bytes.size() > capacity_ - size_) grow(std::max(size_ + bytes.size(), capacity_ * 2));
    size_ += bytes.copy(data_ + size_, bytes.size());
  }

  size_t size() const { return size_; }
  operator std::string_view() const { return {data_, size_}; }

 private:
  void grow(size_t capacity) {
    void* moved = std::realloc(data_, capacity);
    if (!moved) throw std::bad_alloc();
    data_ = static_cast<char*>(moved);
    capacity_ = capacity;
  }

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace zolt::document
