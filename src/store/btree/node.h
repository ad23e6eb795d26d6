// Leaf and branch pages. `check_node` tests a page's whole structure once, when it is first used,
// so that the accessors can be plain arithmetic. They borrow the page, which must have passed it.
#pragma once

#include "store/page/transactional_memory.h"

namespace zolt::store {

inline constexpr char LEAF = 1;
inline constexpr char BRANCH = 2;
inline constexpr size_t MAX_NODE_COUNT = UINT16_MAX;
inline constexpr size_t MAX_TREE_DEPTH = 64;

// What a page does not say about itself.
struct TreeShape {
  FixedWidth key_width;
  FixedWidth value_width;
  KeyOrder order = KeyOrder::Unknown;

  static constexpr TreeShape of(const TableDefinition& table) {
    return {table.key.width, table.value.width, table.key.order};
  }
  // The bytes that each entry takes in the tables of end offsets.
  size_t key_end_size() const { return key_width ? 0 : 4; }
  size_t value_end_size() const { return value_width ? 0 : 4; }

  bool is_key(Bytes key) const;
  // Negative, zero or positive. Both must be keys, but a text need not be UTF-8.
  int compare(Bytes left, Bytes right) const {
    return order == KeyOrder::Text ? compare_text(left, right) : compare_numbers(left, right);
  }

 private:
  // As `Bytes::compare`, by unsigned bytes, but eight at a time and inline: a search compares
  // short keys, for which a call of `memcmp` costs more than the comparison.
  static int compare_text(Bytes left, Bytes right) {
    const size_t common = std::min(left.size(), right.size());
    size_t at = 0;
    for (; at + 8 <= common; at += 8) {
      const uint64_t difference = load<uint64_t>(&left[at]) ^ load<uint64_t>(&right[at]);
      if (difference != 0) {
        // In a little-endian word, the first byte that differs holds the lowest set bit.
        at += static_cast<size_t>(std::countr_zero(difference)) / 8;
        return compare_byte(left[at], right[at]);
      }
    }
    for (; at < common; ++at) {
      if (left[at] != right[at]) return compare_byte(left[at], right[at]);
    }
    return (left.size() > right.size()) - (left.size() < right.size());
  }
  static int compare_byte(char left, char right) {
    return static_cast<unsigned char>(left) < static_cast<unsigned char>(right) ? -1 : 1;
  }

  int compare_numbers(Bytes left, Bytes right) const;
};

struct Position {
  size_t index;  // of the first key that is not less than the one sought
  bool found;
};

// Byte strings that lie back to back in a page: of one width, or with a table of end offsets.
struct Column {
  const char* page;
  FixedWidth width;
  size_t table;
  size_t first;

  // Where item `index` begins; for the number of items, where the last one ends.
  size_t start(size_t index) const {
    if (width) return first + index * *width;
    return index == 0 ? first : load<uint32_t>(page + table + 4 * (index - 1));
  }
  Bytes operator[](size_t index) const {
    const size_t from = start(index);
    return {page + from, start(index + 1) - from};
  }
  Position search(size_t count, const TreeShape& shape, Bytes key) const;
};

inline bool is_leaf(const PageRef& page) { return page.buffer.data()[0] == LEAF; }
inline size_t node_count(const PageRef& page) { return load<uint16_t>(page.buffer.data() + 2); }

struct LeafAccessor {
  LeafAccessor(const PageRef& page, const TreeShape& shape)
      : num_pairs(node_count(page)),
        keys{page.buffer.data(), shape.key_width, 4,
             4 + num_pairs * (shape.key_end_size() + shape.value_end_size())},
        values{keys.page, shape.value_width, 4 + num_pairs * shape.key_end_size(),
               keys.start(num_pairs)} {}

  Entry entry(size_t index) const { return {keys[index], values[index]}; }
  size_t total_length() const { return values.start(num_pairs); }

  size_t num_pairs;
  Column keys;
  Column values;
};

// Every key under child i is at most key i, and every key under child i + 1 is greater.
struct BranchAccessor {
  BranchAccessor(const PageRef& page, const TreeShape& shape)
      : num_keys(node_count(page)),
        keys{page.buffer.data(), shape.key_width, 32 + 24 * num_keys,
             32 + (24 + shape.key_end_size()) * num_keys} {}

  static size_t checksum_offset(size_t index) { return 8 + 16 * index; }
  static size_t child_offset(size_t num_keys, size_t index) {
    return checksum_offset(num_keys + 1) + 8 * index;
  }

  PageNumber child_page(size_t index) const {
    return PageNumber::from_le_bytes(keys.page + child_offset(num_keys, index));
  }
  Child child(size_t index) const {
    return {child_page(index), load<Checksum>(keys.page + checksum_offset(index))};
  }
  size_t child_for_key(const TreeShape& shape, Bytes key) const {
    return keys.search(num_keys, shape, key).index;
  }
  size_t total_length() const { return keys.start(num_keys); }

  size_t num_keys;
  Column keys;
};

// `Corrupted` unless the type, the count, every offset, every key and their order are sound.
StorageResult<> check_node(const PageRef& page, const TreeShape& shape);
// Of the used bytes of a checked page.
Checksum node_checksum(const PageRef& page, const TreeShape& shape);

// Reads the checked pages of trees of one shape.
struct NodeReader {
  TransactionalMemory* mem;
  TreeShape shape;
  PageHint hint = PageHint::None;

  // `depth` is the number of levels above the page; a cycle of branches ends there.
  StorageResult<PageRef> read(PageNumber number, size_t depth) const;
};

}  // namespace zolt::store
