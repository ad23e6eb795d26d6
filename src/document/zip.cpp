#include "document/zip.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "base/text.h"
#include "document/table.h"
#include "logger/log.h"
#include "platform/process.h"

namespace zolt::document {

// One pass of libarchive over the entries. It only moves forward.
class ZipArchive::Cursor {
 public:
  explicit Cursor(Source& source) : source_(source) {
    if (!handle_) throw std::bad_alloc();
  }

  Result<> open() {
    archive_read_support_format_zip_seekable(handle_.get());
    archive_read_set_read_callback(handle_.get(), on_read);
    archive_read_set_seek_callback(handle_.get(), on_seek);
    archive_read_set_callback_data(handle_.get(), this);
    if (archive_read_open1(handle_.get()) < 0) return failure();
    return {};
  }

  // Moves to the next entry; false at the end. An entry whose header draws a warning (a name that
  // the locale cannot hold, say) may be passed over, but not read.
  Result<bool> advance() {
    status_ = archive_read_next_header(handle_.get(), &entry_);
    if (status_ < ARCHIVE_WARN) return failure();
    ++passed_;
    return status_ != ARCHIVE_EOF;
  }

  size_t passed() const { return passed_; }
  const char* name() const { return archive_entry_pathname(entry_); }

  Result<Buffer> read() {
    // A decoder that takes no input and gives no output would be called for ever.
    constexpr int MAX_EMPTY_BLOCKS = 1 << 16;
    if (status_ < 0) return failure();
    Buffer bytes;
    for (int empty_blocks = 0; empty_blocks < MAX_EMPTY_BLOCKS;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int status = archive_read_data_block(handle_.get(), &block, &size, &offset);
      // A wrong checksum is a mere warning to libarchive.
      if (status < 0) return failure();
      if (status == ARCHIVE_EOF) return bytes;
      if (size > MAX_TEXT_SIZE - bytes.size()) return fail("the entry is too large");
      bytes.append({static_cast<const char*>(block), size});
      if (size == 0) ++empty_blocks;
    }
    return fail("the entry is damaged");
  }

 private:
  static la_ssize_t on_read(archive* handle, void* self, const void** block) noexcept {
    auto& cursor = *static_cast<Cursor*>(self);
    const auto count =
        cursor.source_.read_at(cursor.offset_, cursor.buffer_.data(), cursor.buffer_.size());
    if (!count) {
      archive_set_error(handle, -1, "%s", count.error().c_str());
      return ARCHIVE_FATAL;
    }
    cursor.offset_ += *count;
    *block = cursor.buffer_.data();
    return static_cast<la_ssize_t>(*count);
  }

  static la_int64_t on_seek(archive*, void* self, la_int64_t distance, int whence) noexcept {
    auto& cursor = *static_cast<Cursor*>(self);
    const uint64_t size = cursor.source_.size();
    const uint64_t origin = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? cursor.offset_ : size;
    const uint64_t target = origin + static_cast<uint64_t>(distance);
    if (target > size) return ARCHIVE_FATAL;
    cursor.offset_ = target;
    return static_cast<la_int64_t>(target);
  }

  tl::unexpected<std::string> failure() const {
    const char* text = archive_error_string(handle_.get());
    return fail("invalid zip archive: {}", trim(utf8_lossy(text ? text : "damaged")));
  }

  Source& source_;
  uint64_t offset_ = 0;
  std::array<char, 8192> buffer_;
  std::unique_ptr<archive, decltype(&archive_read_free)> handle_{archive_read_new(),
                                                                 archive_read_free};
  archive_entry* entry_ = nullptr;
  int status_ = ARCHIVE_OK;
  size_t passed_ = 0;
};

ZipArchive::ZipArchive(Source& source, Names names) : source_(&source), names_(names) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

Result<ZipArchive> ZipArchive::open(Source& source, Names names) {
  ZipArchive zip(source, names);
  Cursor cursor(source);
  ZOLT_TRY(cursor.open());
  while (true) {
    const auto found = cursor.advance();
    // Damage further on does not spoil the entries before it.
    if (!found && zip.entries_.empty()) return tl::unexpected(found.error());
    if (!found.value_or(false)) return zip;
    if (const char* name = cursor.name()) zip.entries_[zip.key(utf8_lossy(name))] = cursor.passed();
  }
}

Result<Buffer> ZipArchive::read(std::string_view name) {
  const size_t* position = find_value(entries_, key(name));
  if (!position) return fail("the archive has no entry {}", name);

  // The cursor is put back only after a success: a failure may leave it unusable.
  auto cursor = std::move(cursor_);
  if (!cursor || cursor->passed() >= *position) {
    cursor = std::make_unique<Cursor>(*source_);
    ZOLT_TRY(cursor->open());
  }
  while (cursor->passed() < *position) {
    ZOLT_ASSIGN(const bool found, cursor->advance());
    if (!found) return fail("the archive changed while it was read");
  }
  auto bytes = cursor->read();
  if (bytes) cursor_ = std::move(cursor);
  return bytes;
}

Result<Buffer> ZipArchive::read_text(std::string_view name) {
  auto text = read(name);
  if (text && !is_valid_utf8(*text)) return fail("{} is not valid UTF-8", name);
  return text;
}

std::string ZipArchive::key(std::string_view name) const {
  return names_ == Names::Exact ? std::string(name) : to_lower(name);
}

}  // namespace zolt::document

// bzip2 built without its standard I/O, as in the Windows DLL, reports an internal error here, and
// there is no way on. The library exports it (zoltiolib.h), which takes a visible symbol on Linux.
#ifdef _WIN32
#define ZOLT_EXPORTED
#else
#define ZOLT_EXPORTED [[gnu::visibility("default")]]
#endif
extern "C" ZOLT_EXPORTED void bz_internal_error(int32_t code) noexcept {
  zolt::logger::write_stderr_line(fmt::format("bz internal error: {}", code));
  std::abort();
}
