// The small records from which the file is made. Every integer is little-endian and unaligned.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "store/types.h"

namespace zolt::store {

static_assert(std::endian::native == std::endian::little);

template <class Integer>
Integer load(const char* at) {
  Integer value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

template <class Integer>
void put(char* at, Integer value) {
  std::memcpy(at, &value, sizeof value);
}

template <class Integer>
void append(std::string& out, Integer value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

constexpr uint64_t ceil_div(uint64_t total, uint64_t unit) { return (total + unit - 1) / unit; }

using TransactionId = uint64_t;

// Laid out as it is stored.
struct Checksum {
  uint64_t low;
  uint64_t high;
  bool operator==(const Checksum&) const = default;
};

// Stands for the checksum of a page of the running transaction until the commit computes it.
inline constexpr Checksum DEFERRED{999, 0};

Checksum xxh3_checksum128(Bytes bytes);

inline constexpr uint8_t MAX_PAGE_ORDER = 20;
inline constexpr uint32_t MAX_REGION_PAGES = 1U << 20;
inline constexpr uint32_t MAX_REGIONS = 1U << 20;

// A block of 2^`page_order` pages. `page_index` counts in blocks of that size.
struct PageNumber {
  uint32_t region = 0;
  uint32_t page_index = 0;
  uint8_t page_order = 0;

  static PageNumber from_le_bytes(const char* at) { return unpack(load<uint64_t>(at)); }
  static PageNumber unpack(uint64_t packed) {
    const auto order = static_cast<uint8_t>(packed >> 59);
    return {static_cast<uint32_t>(packed >> 20 & 0xFFFFF),
            static_cast<uint32_t>(packed & 0xFFFFFU >> order), order};
  }
  uint64_t packed() const {
    return page_index | uint64_t{region} << 20 | uint64_t{page_order} << 59;
  }
  std::string text() const;
  bool operator==(const PageNumber&) const = default;
};

// A page as its parent names it.
struct Child {
  PageNumber page;
  Checksum checksum = DEFERRED;
  bool operator==(const Child&) const = default;
};

struct BtreeHeader {
  static constexpr size_t SIZE = 32;

  Child root;
  uint64_t length = 0;

  static BtreeHeader from_bytes(const char* at) {
    return {{PageNumber::from_le_bytes(at), load<Checksum>(at + 8)}, load<uint64_t>(at + 24)};
  }
  bool operator==(const BtreeHeader&) const = default;
};

// Absent for an empty tree.
using Root = std::optional<BtreeHeader>;

// A root is stored as a presence byte and a `BtreeHeader`. `put_root` expects zeroed bytes.
Root load_root(char present, const char* at);
void put_root(char& present, char* at, const Root& root);

}  // namespace zolt::store
