#include "document/source.h"

#include <algorithm>

#include "document/table.h"

namespace zolt::document {
namespace {

auto os_failure(std::error_code error) { return tl::unexpected(platform::error_text(error)); }

}  // namespace

Result<Source> Source::open(const platform::Path& path) {
  // The size is asked of the opened file: the path may name something else by then.
  auto file = platform::File::open(path, platform::File::Mode::Read);
  if (!file) return os_failure(file.error());
  const auto size = file->size();
  if (!size) return os_failure(size.error());
  return Source(std::move(*file), *size);
}

Result<size_t> Source::read_at(uint64_t offset, char* buffer, size_t capacity) {
  if (offset >= size_) return 0;
  if (const auto* memory = std::get_if<std::string_view>(&bytes_)) {
    return memory->copy(buffer, capacity, offset);
  }
  auto& file = std::get<platform::File>(bytes_);
  if (const auto moved = file.seek(offset); !moved) return os_failure(moved.error());
  const size_t wanted = std::min<uint64_t>(capacity, size_ - offset);
  size_t filled = 0;
  while (filled < wanted) {
    const auto count = file.read(buffer + filled, wanted - filled);
    if (!count) return os_failure(count.error());
    if (*count == 0) break;
    filled += *count;
  }
  return filled;
}

Result<std::string> Source::read_all() {
  if (size_ > MAX_TEXT_SIZE) return fail("the file is too large");
  std::string bytes(size_, '\0');
  ZOLT_ASSIGN(const size_t count, read_at(0, bytes.data(), bytes.size()));
  bytes.resize(count);
  return bytes;
}

}  // namespace zolt::document
