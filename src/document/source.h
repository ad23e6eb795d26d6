#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "platform/file.h"

namespace zolt::document {

// The bytes of a document, in a file or in memory, read at any offset. For one thread.
class Source {
 public:
  static Result<Source> open(const platform::Path& path);
  // `bytes` must outlive the source.
  explicit Source(std::string_view bytes) : bytes_(bytes), size_(bytes.size()) {}

  uint64_t size() const { return size_; }
  // Fills `buffer` as far as the document reaches, and returns how many bytes that is.
  Result<size_t> read_at(uint64_t offset, char* buffer, size_t capacity);
  Result<std::string> read_all();

 private:
  Source(platform::File file, uint64_t size) : bytes_(std::move(file)), size_(size) {}

  std::variant<std::string_view, platform::File> bytes_;
  uint64_t size_;
};

}  // namespace zolt::document
