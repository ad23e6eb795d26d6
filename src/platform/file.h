// Paths and plain files. Texts are UTF-8 everywhere in the library, while a Windows path is wide,
// so a text that is not an ASCII literal becomes a path only through `to_path`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace zolt::platform {

using Path = std::filesystem::path;

Path to_path(std::string_view utf8);
std::string to_text(const Path& path);

// Creates `folder` with all missing parents. An existing folder and the empty path succeed. When
// `made` is given, the folders that this call made are appended to it, the highest first, also
// when it fails further down.
OsResult<> create_folders(const Path& folder, std::vector<Path>* made = nullptr);

// Removes the folders of `made`, the deepest first, each only while it is empty: what another
// program or thread put in one meanwhile keeps it and those above it.
void remove_made_folders(const std::vector<Path>& made);

// Whether the metadata of `path` can be read.
bool path_exists(const Path& path);

// Removes a file. A missing file is an error too.
OsResult<> remove_file(const Path& path);

// An open regular file, read or written front to back, without buffering. Closed on destruction.
//
// `open` never waits and opens nothing else: it opens without blocking (O_NONBLOCK, which it then
// clears; on Windows no call of CreateFileW waits), asks the opened descriptor or handle what it
// is, and refuses a folder (EISDIR) and anything that is no regular file on a disk, such as a
// FIFO, a device, a socket, NUL, CON, COM1 or a named pipe (`FileRefusal::not_regular`). A
// symbolic link is followed. On Windows the file is shared for reading, writing and deletion.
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

  // The size of the opened file now.
  OsResult<uint64_t> size() const;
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

// Whole-file reads have a bound, so that a huge or sparse file cannot take the memory.
inline constexpr size_t READ_LIMIT = 64 << 20;

// The whole file, opened as `File::open` does. A file of more than `limit` bytes, by its size or
// by what reading it gives, is `FileRefusal::too_large`, found before it is read.
OsResult<std::string> read_file(const Path& path, size_t limit = READ_LIMIT);
// The first `count` bytes of the file, or all of it when it is shorter.
OsResult<std::string> read_file_start(const Path& path, size_t count);
OsResult<> write_file(const Path& path, std::string_view bytes,
                      File::Mode mode = File::Mode::Replace);

// A whole file at a path the host names is written by `save_file` (platform/save.h): atomic,
// through a new file and a rename, where that keeps what the file was, and otherwise emptied and
// written in place, where a reader may see it empty or partly written meanwhile.

}  // namespace zolt::platform
