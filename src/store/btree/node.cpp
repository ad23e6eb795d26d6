/*
 * Checks pages as tree nodes, orders and searches keys, and computes checksums. `NodeReader::read`
 * ties this together: it fetches a page and passes it on only after `check_node`, so accessors can
 * follow its offsets without testing them again. A passed check is remembered on the page buffer
 * as a tag made from the tree's shape, and reading with another shape checks the page anew. Code
 * that edits a page in place must therefore keep offsets and keys in order.
 */
#include "store/btree/node.h"

#include <algorithm>

#include "base/text.h"

namespace zolt::store {
namespace {

constexpr uint8_t LAST_ALLOCATOR_STATE_TAG = 2;

template <class Integer>
int compare_at(Bytes left, Bytes right, size_t offset) {
  const auto first = load<Integer>(&left[offset]);
  const auto second = load<Integer>(&right[offset]);
  // Gives -1, 0 or 1. Subtracting the unsigned numbers would wrap for 1 and 2.
  return (first > second) - (first < second);
}

// A number that differs for any two shapes, or 0 for a shape with too large a width.
uint64_t shape_tag(const TreeShape& shape) {
  // Adding 1 keeps a fixed width of 0 apart from no fixed width, which is 0 here.
  const uint64_t key = shape.key_width ? uint64_t{*shape.key_width} + 1 : 0;
  const uint64_t value = shape.value_width ? uint64_t{*shape.value_width} + 1 : 0;
  // Each width has 28 bits of the tag, and a larger one would run into its neighbour. Adding 1 to
  // the order keeps a real tag from being 0.
  if ((key | value) >> 28 != 0) return 0;
  return (static_cast<uint64_t>(shape.order) + 1) << 56 | key << 28 | value;
}

// The table of `column` must lie inside the page. The error is what is wrong.
Result<> check_offsets(const Column& column, size_t count, size_t page_len) {
  // `start(count)` is the end of the last item. Once it is inside the page and no start exceeds
  // the next, every item lies inside. Fixed widths need no loop, as their starts ascend by
  // themselves.
  if (const size_t end = column.start(count); end > page_len) {
    return fail("Last offset {} beyond end of data {}", end, page_len);
  }
  for (size_t index = 0; !column.width && index < count; ++index) {
    if (column.start(index) > column.start(index + 1)) return fail("Offsets are out of order");
  }
  return {};
}

Result<> check_keys(const Column& keys, size_t count, const TreeShape& shape) {
  for (size_t index = 0; shape.order != KeyOrder::Unknown && index < count; ++index) {
    // The type is tested before the comparison, which reads numbers at fixed places in the key.
    // Equal neighbours fail as well, so keys are unique within a page.
    if (!shape.is_key(keys[index])) return fail("Key {} is not of the table's type", index);
    if (index > 0 && shape.compare(keys[index - 1], keys[index]) >= 0) {
      return fail("Keys are out of order");
    }
  }
  return {};
}

Result<> check_leaf(const PageRef& page, const TreeShape& shape) {
  const size_t count = node_count(page);
  const size_t page_len = page.buffer.size();
  if (count == 0) return fail("Number of pairs is zero");
  // The offsets must lie inside the page before anything reads them. If both end sizes are 4, then
  // 100 pairs need 4 + 100 * 8 = 804 bytes.
  if (4 + count * (shape.key_end_size() + shape.value_end_size()) > page_len) {
    return fail("Couldn't find offset for pair {}", count - 1);
  }
  const LeafAccessor leaf(page, shape);
  ZOLT_TRY(check_offsets(leaf.values, count, page_len));
  ZOLT_TRY(check_offsets(leaf.keys, count, page_len));
  return check_keys(leaf.keys, count, shape);
}

Result<> check_branch(const PageRef& page, const TreeShape& shape) {
  const BranchAccessor branch(page, shape);
  if (branch.num_keys == 0) return fail("Number of keys is zero");
  // Keys of variable width start behind their offsets, so this shows that the offsets are inside
  // the page before `check_offsets` reads them.
  if (!shape.key_width && branch.keys.first > page.buffer.size()) {
    return fail("Can't find offset for key {}", branch.num_keys - 1);
  }
  ZOLT_TRY(check_offsets(branch.keys, branch.num_keys, page.buffer.size()));
  return check_keys(branch.keys, branch.num_keys, shape);
}

}  // namespace

bool TreeShape::is_key(Bytes key) const {
  if (key_width && key.size() != *key_width) return false;
  switch (order) {
    case KeyOrder::Text: return is_valid_utf8(key);
    case KeyOrder::Integers: return key_width && key.size() % 8 == 0;
    case KeyOrder::AllocatorState: return load<uint8_t>(key.data()) <= LAST_ALLOCATOR_STATE_TAG;
    case KeyOrder::Unknown: break;
  }
  return false;
}

int TreeShape::compare_numbers(Bytes left, Bytes right) const {
  if (order == KeyOrder::AllocatorState) {
    const int by_tag = compare_at<uint8_t>(left, right, 0);
    // Only keys with tag 0 are ordered further, by the number after the tag. With any other tag,
    // equal tags mean equal keys.
    return by_tag != 0 || left[0] != 0 ? by_tag : compare_at<uint32_t>(left, right, 1);
  }
  // The first number that differs decides, so (1, 9) comes before (2, 0).
  for (size_t offset = 0; offset < left.size(); offset += 8) {
    if (const int result = compare_at<uint64_t>(left, right, offset)) return result;
  }
  return 0;
}

// Binary search over the half-open range from `low` to `count`. When the key is absent, the index
// is where it would be inserted: "e" among "b", "d", "f" moves `low` to 2, then `count` to 2, and
// gives 2.
Position Column::search(size_t count, const TreeShape& shape, Bytes key) const {
  size_t low = 0;
  while (low < count) {
    const size_t middle = (low + count) / 2;
    const int order = shape.compare(key, (*this)[middle]);
    if (order == 0) return {middle, true};
    if (order > 0) {
      low = middle + 1;
    } else {
      count = middle;
    }
  }
  return {low, false};
}

StorageResult<> check_node(const PageRef& page, const TreeShape& shape) {
  const uint64_t tag = shape_tag(shape);
  // A tag of 0 never matches, so such a shape is checked on every read. Relaxed order is enough,
  // since a thread that misses the tag only repeats the check.
  if (tag != 0 && page.buffer.checked_as().load(std::memory_order_relaxed) == tag) return {};
  const char type = page.buffer.data()[0];
  if (type != LEAF && type != BRANCH) {
    return corrupted("Page {} is neither a leaf nor a branch", page.number.text());
  }
  if (auto sound = type == LEAF ? check_leaf(page, shape) : check_branch(page, shape); !sound) {
    return corrupted("{} page {} corrupted. {}", type == LEAF ? "Leaf" : "Branch",
                     page.number.text(), sound.error());
  }
  // Stored only after success, so a corrupted page fails again on the next read.
  page.buffer.checked_as().store(tag, std::memory_order_relaxed);
  return {};
}

Checksum node_checksum(const PageRef& page, const TreeShape& shape) {
  // Only the bytes in use are summed, so leftovers behind the node's end do not change the result.
  const size_t used = is_leaf(page) ? LeafAccessor(page, shape).total_length()
                                    : BranchAccessor(page, shape).total_length();
  return xxh3_checksum128({page.buffer.data(), used});
}

StorageResult<PageRef> NodeReader::read(PageNumber number, size_t depth) const {
  // Stops a descent through branches that form a cycle, for callers that do not track the pages
  // they have seen.
  if (depth >= MAX_TREE_DEPTH) return corrupted("Tree is too deep at page {}", number.text());
  auto page = mem->get_page(number, hint);
  // An error from `get_page` skips the check and is returned as it is.
  if (page) ZOLT_TRY(check_node(*page, shape));
  return page;
}

}  // namespace zolt::store
