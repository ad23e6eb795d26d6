#include "platform/file.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "platform/process.h"

namespace zolt::platform {

namespace {

// Reads until the end of the file or until `bytes` holds `room` bytes, from a size asked of the
// open file: the file may grow or shrink meanwhile, so the size only sets the first allocation.
OsResult<std::string> read_up_to(File& file, size_t room) {
  const auto size = file.size();
  if (!size) return tl::unexpected(size.error());
  std::string bytes(static_cast<size_t>(std::min<uint64_t>(*size, room)), '\0');
  size_t filled = 0;
  while (true) {
    if (filled == bytes.size()) {
      if (filled == room) break;
      bytes.resize(std::min(room, std::max<size_t>(2 * filled, 4096)));
    }
    const auto count = file.read(bytes.data() + filled, bytes.size() - filled);
    if (!count) return tl::unexpected(count.error());
    if (*count == 0) break;
    filled += *count;
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace

OsResult<std::string> read_file(const Path& path, size_t limit) {
  auto file = File::open(path, File::Mode::Read);
  if (!file) return tl::unexpected(file.error());
  const auto size = file->size();
  if (!size) return tl::unexpected(size.error());
  if (*size > limit) return tl::unexpected(FileRefusal::too_large);
  // The spare byte tells a file that has grown past the limit.
  auto bytes = read_up_to(*file, limit + 1);
  if (bytes && bytes->size() > limit) return tl::unexpected(FileRefusal::too_large);
  return bytes;
}

OsResult<std::string> read_file_start(const Path& path, size_t count) {
  auto file = File::open(path, File::Mode::Read);
  if (!file) return tl::unexpected(file.error());
  return read_up_to(*file, count);
}

OsResult<> write_file(const Path& path, std::string_view bytes, File::Mode mode) {
  auto file = File::open(path, mode);
  if (!file) return tl::unexpected(file.error());
  return file->write(bytes);
}

}  // namespace zolt::platform
