#include "document/workbook/compound_file.h"

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "document/table.h"
#include "document/workbook/bytes.h"

namespace zolt::document {
namespace {

constexpr std::string_view SIGNATURE = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr size_t HEADER_SIZE = 512;
constexpr size_t ENTRY_SIZE = 128;
constexpr size_t MINI_SECTOR_SIZE = 64;
constexpr uint32_t MINI_STREAM_CUTOFF = 4096;
// Higher numbers mark the end of a chain, a free sector and the like.
constexpr uint32_t LAST_SECTOR = 0xFFFFFFFA;

using Sectors = std::vector<uint32_t>;

auto damaged(std::string_view what) { return fail("damaged compound file: {}", what); }

void append_numbers(Sectors& numbers, std::string_view bytes) {
  for (ByteReader reader(bytes); reader.remaining() >= 4;) numbers.push_back(reader.u32());
}

Result<Sectors> follow_chain(const Sectors& table, uint32_t first) {
  Sectors chain;
  for (uint32_t sector = first; sector <= LAST_SECTOR; sector = table[sector]) {
    if (sector >= table.size()) return damaged("a chain leaves its table");
    if (chain.size() == table.size()) return damaged("a chain is a cycle");
    chain.push_back(sector);
  }
  return chain;
}

struct Entry {
  std::string_view name;  // UTF-16
  bool is_stream;
  uint32_t left, right, child;
  uint32_t first_sector, size;
};

Entry entry_at(std::string_view directory, size_t index) {
  ByteReader bytes(directory.substr(index * ENTRY_SIZE, ENTRY_SIZE));
  Entry entry{.name = bytes.take(64)};
  entry.name = entry.name.substr(0, std::max<size_t>(bytes.u16(), 2) - 2);
  entry.is_stream = bytes.u8() == 2;
  bytes.skip(1);  // colour
  entry.left = bytes.u32();
  entry.right = bytes.u32();
  entry.child = bytes.u32();
  bytes.skip(36);  // class, state and times
  entry.first_sector = bytes.u32();
  entry.size = bytes.u32();
  return entry;
}

// Looks only at the children of the root: an embedded object may have a stream of the same name.
Result<Entry> find_stream(std::string_view directory, std::string_view name) {
  std::vector<bool> seen(directory.size() / ENTRY_SIZE);
  for (Sectors pending = {entry_at(directory, 0).child}; !pending.empty();) {
    const uint32_t index = pending.back();
    pending.pop_back();
    if (index >= seen.size() || seen[index]) continue;
    seen[index] = true;
    const Entry entry = entry_at(directory, index);
    if (entry.is_stream && to_lower(decode_utf16(entry.name)) == name) return entry;
    pending.insert(pending.end(), {entry.left, entry.right});
  }
  return fail("the file has no {} stream", name);
}

class CompoundFile {
 public:
  explicit CompoundFile(Source& source) : source_(source) {}

  Result<std::string> read_stream(std::string_view name) {
    ZOLT_TRY(load_header());
    ZOLT_ASSIGN(const auto directory, read_chain(first_directory_sector_));
    ZOLT_ASSIGN(const auto entry, find_stream(directory, name));
    ZOLT_ASSIGN(auto bytes, entry.size < MINI_STREAM_CUTOFF
                                ? read_mini_chain(entry_at(directory, 0), entry.first_sector)
                                : read_chain(entry.first_sector));
    if (bytes.size() < entry.size) return damaged("a stream is shorter than declared");
    bytes.resize(entry.size);
    return bytes;
  }

 private:
  Result<> load_header() {
    std::string bytes(HEADER_SIZE, '\0');
    ZOLT_TRY(source_.read_at(0, bytes.data(), bytes.size()));
    ByteReader header(bytes);
    if (header.take(SIGNATURE.size()) != SIGNATURE) return fail("not a compound file");
    header.skip(22);  // class, versions and byte order
    const uint16_t shift = header.u16();
    if (shift != 9 && shift != 12) return damaged("bad sector size");
    sector_size_ = size_t{1} << shift;
    header.skip(12);  // mini sector size, reserved bytes and directory size
    const uint32_t table_size = header.u32();
    first_directory_sector_ = header.u32();
    header.skip(8);  // transaction number and mini stream cutoff
    first_mini_table_sector_ = header.u32();
    header.skip(4);  // mini table size
    const uint32_t first_list_sector = header.u32();
    header.skip(4);  // list size
    return load_table(header.take(header.remaining()), first_list_sector, table_size);
  }

  // The list of the allocation table's sectors (DIFAT) starts in the header, and goes on in
  // sectors that each end with the number of the next.
  Result<> load_table(std::string_view list_start, uint32_t next, uint32_t table_size) {
    if (table_size > sector_count()) return damaged("the table is larger than the file");
    Sectors list;
    append_numbers(list, list_start);
    while (list.size() < table_size && next <= LAST_SECTOR) {
      ZOLT_ASSIGN(const auto bytes, read_sectors({next}));
      append_numbers(list, bytes);
      if (list.back() == next) return damaged("a chain is a cycle");
      next = list.back();
      list.pop_back();
    }
    list.resize(std::min<size_t>(list.size(), table_size));
    std::erase_if(list, [](uint32_t sector) { return sector > LAST_SECTOR; });
    ZOLT_ASSIGN(const auto bytes, read_sectors(list));
    append_numbers(table_, bytes);
    return {};
  }

  Result<std::string> read_chain(uint32_t first) {
    ZOLT_ASSIGN(const auto chain, follow_chain(table_, first));
    if (chain.empty()) return damaged("a chain is empty");
    return read_sectors(chain);
  }

  // Small streams lie in small sectors inside the root's own stream.
  Result<std::string> read_mini_chain(const Entry& root, uint32_t first) {
    ZOLT_ASSIGN(const auto container, read_chain(root.first_sector));
    ZOLT_ASSIGN(const auto table_bytes, read_chain(first_mini_table_sector_));
    Sectors table;
    append_numbers(table, table_bytes);
    table.resize(std::min(table.size(), container.size() / MINI_SECTOR_SIZE));
    ZOLT_ASSIGN(const auto chain, follow_chain(table, first));
    std::string bytes;
    for (const uint32_t sector : chain) {
      bytes.append(container, sector * MINI_SECTOR_SIZE, MINI_SECTOR_SIZE);
    }
    return bytes;
  }

  // Some writers do not pad the last sector of the file; it is filled up with zeros.
  Result<std::string> read_sectors(const Sectors& sectors) {
    if (sectors.size() > std::min<uint64_t>(sector_count(), MAX_TEXT_SIZE / sector_size_)) {
      return damaged("a chain is too long");
    }
    std::string bytes(sectors.size() * sector_size_, '\0');
    for (size_t start = 0, end = 0; start < sectors.size(); start = end) {
      for (++end; end < sectors.size() && sectors[end] == sectors[end - 1] + 1;) ++end;
      if (sectors[end - 1] >= sector_count()) return damaged("it ends too early");
      ZOLT_TRY(source_.read_at((uint64_t{sectors[start]} + 1) * sector_size_,
                               &bytes[start * sector_size_], (end - start) * sector_size_));
    }
    return bytes;
  }

  // The header takes the room of one sector.
  uint64_t sector_count() const { return (source_.size() - 1) / sector_size_; }

  Source& source_;
  size_t sector_size_ = 0;
  uint32_t first_directory_sector_ = 0;
  uint32_t first_mini_table_sector_ = 0;
  Sectors table_;
};

}  // namespace

Result<std::string> read_compound_stream(Source& source, std::string_view name) {
  return CompoundFile(source).read_stream(name);
}

}  // namespace zolt::document
