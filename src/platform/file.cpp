#include "platform/file.h"

namespace zolt::platform {

OsResult<std::string> read_file(const Path& path) {
  auto file = File::open(path, File::Mode::Read);
  if (!file) return tl::unexpected(file.error());

  // The size is only a hint: the file may grow meanwhile. The spare byte finds its end.
  const auto size = regular_file_size(path);
  std::string bytes(size ? *size + 1 : 4096, '\0');
  size_t filled = 0;
  while (true) {
    if (filled == bytes.size()) bytes.resize(filled * 2);
    const auto count = file->read(bytes.data() + filled, bytes.size() - filled);
    if (!count) return tl::unexpected(count.error());
    if (*count == 0) break;
    filled += *count;
  }
  bytes.resize(filled);
  return bytes;
}

OsResult<> write_file(const Path& path, std::string_view bytes, File::Mode mode) {
  auto file = File::open(path, mode);
  if (!file) return tl::unexpected(file.error());
  return file->write(bytes);
}

}  // namespace zolt::platform
