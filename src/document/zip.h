#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/text_map.h"
#include "document/buffer.h"
#include "document/source.h"

namespace zolt::document {

// Reads single entries of a zip archive into memory. For one thread.
class ZipArchive {
 public:
  enum class Names { Exact, IgnoreCase };

  // `source` must outlive the archive.
  static Result<ZipArchive> open(Source& source, Names names = Names::Exact);
  ZipArchive(ZipArchive&&) noexcept;
  ~ZipArchive();

  bool contains(std::string_view name) const { return entries_.contains(key(name)); }
  // The unpacked entry, after its checksum was verified.
  Result<Buffer> read(std::string_view name);
  // The same for an entry that must be UTF-8.
  Result<Buffer> read_text(std::string_view name);

 private:
  class Cursor;

  ZipArchive(Source& source, Names names);
  std::string key(std::string_view name) const;

  Source* source_;
  Names names_;
  TextMap<size_t> entries_;  // the position of each entry in the archive
  std::unique_ptr<Cursor> cursor_;
};

}  // namespace zolt::document
