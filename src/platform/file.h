// Paths and plain files. Texts are UTF-8 everywhere in the library, while a Windows path is wide,
// so a text that is not an ASCII literal becomes a path only through `to_path`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace zolt::platform {

using Path = std::filesystem::path;

Path to_path(std::string_view utf8);
std::string to_text(const Path& path);

// Creates `folder` with all missing parents. An existing folder and the empty path succeed.
OsResult<> create_folders(const Path& folder);

// Whether the metadata of `path` can be read.
bool path_exists(const Path& path);

// The size of a regular file. A folder, a device or a pipe is an error, found without opening it.
OsResult<uint64_t> regular_file_size(const Path& path);

// Removes a file. A missing file is an error too.
OsResult<> remove_file(const Path& path);

// An open file, read or written front to back, without buffering. Closed on destruction.
class File {
 public:
  enum class Mode {
    Read,
    Append,         // created when missing; each write lands whole at the end
    Replace,        // created when missing, emptied otherwise
    CreatePrivate,  // must not exist yet; closed to other accounts
  };

  static OsResult<File> open(const Path& path, Mode mode);

  File(File&& other) noexcept : handle_(std::exchange(other.handle_, CLOSED)) {}
  File& operator=(File&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~File();

  // Reads up to `capacity` bytes; 0 means the end of the file.
  OsResult<size_t> read(char* buffer, size_t capacity);
  // Makes the next read start at `offset`.
  OsResult<> seek(uint64_t offset);
  // Writes all of `bytes`.
  OsResult<> write(std::string_view bytes);
  // Returns once everything written is on the disk.
  OsResult<> sync();

 private:
  static constexpr intptr_t CLOSED = -1;
  explicit File(intptr_t handle) : handle_(handle) {}

  intptr_t handle_;
};

OsResult<std::string> read_file(const Path& path);
OsResult<> write_file(const Path& path, std::string_view bytes,
                      File::Mode mode = File::Mode::Replace);

// A whole file at a path the host names is written by `save_file` (platform/save.h): atomic,
// through a new file and a rename, where that keeps what the file was, and otherwise emptied and
// written in place, where a reader may see it empty or partly written meanwhile.

}  // namespace zolt::platform
