#include "store/btree/node_builder.h"

#include "base/per_thread.h"

namespace zolt::store {
namespace {

size_t payload(Entry entry) { return entry.key.size() + entry.value.size(); }

// Where a node over its own bytes is first written. A split or rebuild of a page of the running
// transaction comes every few inserts of a bulk load, so the buffer is kept rather than allocated
// each time; one that grew for a large node is let go once the node is written.
constexpr size_t KEPT_ASIDE_BYTES = 1 << 20;

struct AsideTag;

std::vector<char>& aside_buffer(size_t size) {
  std::vector<char>& buffer = PerThread<std::vector<char>, AsideTag>::get();
  buffer.assign(size, '\0');
  return buffer;
}

// Gives the buffer in which to write a node of `size` bytes: `reuse` when it has room, else a new
// page. A node over its own bytes is first written aside, since its items may be borrowed from
// them.
class NodeTarget {
 public:
  static StorageResult<NodeTarget> of(TransactionalMemory& mem, const MutablePage* reuse, char type,
                                      size_t count, size_t size) {
    if (count > MAX_NODE_COUNT || size > UINT32_MAX) {
      return tl::unexpected(StorageError(StorageError::ValueTooLarge, std::to_string(size)));
    }
    NodeTarget target;
    if (reuse != nullptr && size <= reuse->buffer.size()) {
      target.page_ = *reuse;
      target.aside_ = &aside_buffer(size);
    } else if (type == LEAF) {
      // A leaf's builder writes each of its first `size` bytes but the spare one, so only that and
      // the rest of the page are zeroed: a page of one large value is mostly that value.
      ZOLT_ASSIGN(target.page_, mem.allocate(size, false));
      const std::span<char> page = target.page_.buffer.span();
      std::ranges::fill(page.subspan(size), '\0');
      page[1] = '\0';
    } else {
      ZOLT_ASSIGN(target.page_, mem.allocate(size));
    }
    target.data()[0] = type;
    put(target.data() + 2, static_cast<uint16_t>(count));
    return target;
  }

  char* data() { return aside_ == nullptr ? page_.buffer.data() : aside_->data(); }
  // Once the node is written.
  Child finish() {
    if (aside_ != nullptr) {
      std::memcpy(page_.buffer.data(), aside_->data(), aside_->size());
      if (aside_->capacity() > KEPT_ASIDE_BYTES) std::vector<char>().swap(*aside_);
    }
    return Child{page_.number};
  }

 private:
  MutablePage page_;
  std::vector<char>* aside_ = nullptr;
};

void write_child(char* data, size_t num_keys, size_t index, Child child) {
  put(data + BranchAccessor::checksum_offset(index), child.checksum);
  put(data + BranchAccessor::child_offset(num_keys, index), child.page.packed());
}

// Appends the items of a `Column`.
struct ColumnWriter {
  char* page;
  FixedWidth width;
  size_t table;
  size_t end;

  void append(Bytes item) {
    end += item.copy(page + end, item.size());
    if (width) return;
    put(page + table, static_cast<uint32_t>(end));
    table += 4;
  }
};

// Opens a gap at each of `pieces`, which are in ascending order of their offsets in the node's
// first `used` bytes, the last one first; each offset becomes that of its gap.
template <size_t N>
void open_gaps(char* page, std::array<NodePiece, N>& pieces, size_t used) {
  size_t distance = 0;
  for (const NodePiece& piece : pieces) distance += piece.size;
  size_t end = used;
  for (size_t at = N; at-- > 0;) {
    NodePiece& piece = pieces[at];
    std::memmove(page + piece.offset + distance, page + piece.offset, end - piece.offset);
    end = piece.offset;
    distance -= piece.size;
    piece.offset += distance;
  }
}

}  // namespace

void LeafPageBuilder::push_entries(const LeafAccessor& leaf, size_t first, size_t end) {
  pairs_.reserve(leaf.num_pairs + 1);
  for (size_t index = first; index < end; ++index) push(leaf.entry(index));
}

void LeafPageBuilder::push_entries_except(const LeafAccessor& leaf, size_t skipped) {
  push_entries(leaf, 0, skipped);
  push_entries(leaf, skipped + 1, leaf.num_pairs);
}

size_t LeafPageBuilder::required_bytes(std::span<const Entry> pairs) const {
  size_t size = 4 + pairs.size() * (tree_.shape.key_end_size() + tree_.shape.value_end_size());
  for (const Entry& pair : pairs) size += payload(pair);
  return size;
}

StorageResult<Child> LeafPageBuilder::write(std::span<const Entry> pairs,
                                            const MutablePage* reuse) const {
  const TreeShape& shape = tree_.shape;
  ZOLT_ASSIGN(auto target,
              NodeTarget::of(*tree_.mem, reuse, LEAF, pairs.size(), required_bytes(pairs)));
  const size_t key_ends = 4;
  const size_t value_ends = key_ends + pairs.size() * shape.key_end_size();
  ColumnWriter keys{target.data(), shape.key_width, key_ends,
                    value_ends + pairs.size() * shape.value_end_size()};
  for (const Entry& pair : pairs) keys.append(pair.key);
  ColumnWriter values{keys.page, shape.value_width, value_ends, keys.end};
  for (const Entry& pair : pairs) values.append(pair.value);
  return target.finish();
}

StorageResult<Replacement> LeafPageBuilder::build_or_split(const MutablePage* reuse) const {
  if (pairs_.size() < 2 || required_bytes(pairs_) <= tree_.mem->get_page_size()) {
    ZOLT_ASSIGN(const Child whole, build(reuse));
    return Replacement{whole};
  }
  size_t total = 0;
  for (const Entry& pair : pairs_) total += payload(pair);
  size_t count = 1;
  for (size_t sum = payload(pairs_[0]); sum < total / 2 && count < pairs_.size() - 1; ++count) {
    sum += payload(pairs_[count]);
  }
  // The right half first, and the separator copied, before `reuse` is overwritten.
  ZOLT_ASSIGN(const Child right, write(std::span(pairs_).subspan(count), nullptr));
  std::string separator(pairs_[count - 1].key);
  ZOLT_ASSIGN(const Child left, write(std::span(pairs_).first(count), reuse));
  return Replacement{left, {{std::move(separator), right}}};
}

void BranchPageBuilder::push_page(const BranchAccessor& branch) {
  children_.reserve(children_.size() + branch.num_keys + 2);
  keys_.reserve(keys_.size() + branch.num_keys + 1);
  for (size_t index = 0; index <= branch.num_keys; ++index) push_child(branch.child(index));
  for (size_t index = 0; index < branch.num_keys; ++index) push_key(branch.keys[index]);
}

void BranchPageBuilder::replace(size_t first, size_t count, const Replacement& replacement) {
  for (; count > 1; --count) remove_child(first);
  children_[first] = replacement.left;
  if (!replacement.split) return;
  const auto at = static_cast<ptrdiff_t>(first);
  children_.insert(children_.begin() + at + 1, replacement.split->right);
  keys_.insert(keys_.begin() + at, replacement.split->separator);
}

void BranchPageBuilder::remove_child(size_t index) {
  children_.erase(children_.begin() + static_cast<ptrdiff_t>(index));
  keys_.erase(keys_.begin() + static_cast<ptrdiff_t>(std::min(index, keys_.size() - 1)));
}

size_t BranchPageBuilder::required_bytes(std::span<const Bytes> keys) const {
  size_t size = 32 + keys.size() * (24 + tree_.shape.key_end_size());
  for (const Bytes key : keys) size += key.size();
  return size;
}

StorageResult<Child> BranchPageBuilder::write(std::span<const Child> children,
                                              std::span<const Bytes> keys,
                                              const MutablePage* reuse) const {
  ZOLT_ASSIGN(auto target,
              NodeTarget::of(*tree_.mem, reuse, BRANCH, keys.size(), required_bytes(keys)));
  for (size_t index = 0; index < children.size(); ++index) {
    write_child(target.data(), keys.size(), index, children[index]);
  }
  const size_t key_ends = 32 + 24 * keys.size();
  ColumnWriter column{target.data(), tree_.shape.key_width, key_ends,
                      key_ends + keys.size() * tree_.shape.key_end_size()};
  for (const Bytes key : keys) column.append(key);
  return target.finish();
}

StorageResult<Replacement> BranchPageBuilder::build_or_split(const MutablePage* reuse) const {
  if (keys_.size() < 3 || required_bytes() <= tree_.mem->get_page_size()) {
    ZOLT_ASSIGN(const Child whole, build(reuse));
    return Replacement{whole};
  }
  const size_t middle = keys_.size() / 2;
  const std::span children(children_);
  const std::span keys(keys_);
  ZOLT_ASSIGN(const Child right,
              write(children.subspan(middle + 1), keys.subspan(middle + 1), nullptr));
  std::string separator(keys[middle]);
  ZOLT_ASSIGN(const Child left, write(children.first(middle + 1), keys.first(middle), reuse));
  return Replacement{left, {{std::move(separator), right}}};
}

bool LeafMutator::fits_in_place(const PageRef& page, const TreeShape& shape, Position at,
                                Entry entry) {
  const LeafAccessor leaf(page, shape);
  const size_t room = std::min<size_t>(page.buffer.size(), UINT32_MAX) - leaf.total_length();
  if (at.found) return entry.value.size() <= room + leaf.values[at.index].size();
  // A leaf of several pages only grows at its end, so that it is split again before long.
  if (page.number.page_order > 0 && at.index < leaf.num_pairs) return false;
  return leaf.num_pairs < MAX_NODE_COUNT &&
         payload(entry) + shape.key_end_size() + shape.value_end_size() <= room;
}

void LeafMutator::move(size_t from, size_t end, ptrdiff_t distance) {
  std::memmove(page_ + from + distance, page_ + from, end - from);
}

void LeafMutator::shift_ends(const Column& column, size_t first, size_t end, ptrdiff_t distance) {
  if (column.width) return;
  char* const table = page_ + column.table;
  for (size_t index = first; index < end; ++index) {
    put(table + 4 * index, static_cast<uint32_t>(load<uint32_t>(table + 4 * index) + distance));
  }
}

void LeafMutator::shift_all_ends(size_t index, Entry entry, ptrdiff_t sign) {
  const auto tables = static_cast<ptrdiff_t>(shape_.key_end_size() + shape_.value_end_size());
  const ptrdiff_t with_key = tables + std::ssize(entry.key);
  shift_ends(leaf_.keys, 0, index, sign * tables);
  shift_ends(leaf_.keys, index, leaf_.num_pairs, sign * with_key);
  shift_ends(leaf_.values, 0, index, sign * with_key);
  shift_ends(leaf_.values, index, leaf_.num_pairs, sign * (with_key + std::ssize(entry.value)));
}

void LeafMutator::replace(size_t index, Bytes value) {
  const ptrdiff_t growth = std::ssize(value) - std::ssize(leaf_.values[index]);
  move(leaf_.values.start(index + 1), leaf_.total_length(), growth);
  value.copy(page_ + leaf_.values.start(index), value.size());
  shift_ends(leaf_.values, index, leaf_.num_pairs, growth);
}

// An entry has up to four pieces in the page: its two end offsets, its key and its value.
std::array<NodePiece, 4> LeafMutator::pieces(size_t index, Entry entry) const {
  const size_t key_end = shape_.key_end_size();
  const size_t value_end = shape_.value_end_size();
  return {{{leaf_.keys.table + key_end * index, key_end},
           {leaf_.values.table + value_end * index, value_end},
           {leaf_.keys.start(index), entry.key.size()},
           {leaf_.values.start(index), entry.value.size()}}};
}

void LeafMutator::insert(size_t index, Entry entry) {
  auto places = pieces(index, entry);
  const size_t end = leaf_.total_length();
  shift_all_ends(index, entry, 1);
  open_gaps(page_, places, end);
  const auto& [key_end, value_end, key, value] = places;
  ColumnWriter{page_, shape_.key_width, key_end.offset, key.offset}.append(entry.key);
  ColumnWriter{page_, shape_.value_width, value_end.offset, value.offset}.append(entry.value);
  put(page_ + 2, static_cast<uint16_t>(leaf_.num_pairs + 1));
}

void LeafMutator::remove(size_t index) {
  const Entry entry = leaf_.entry(index);
  const auto places = pieces(index, entry);
  const size_t total = leaf_.total_length();
  shift_all_ends(index, entry, -1);

  ptrdiff_t distance = 0;
  for (size_t at = 0; at < places.size(); ++at) {
    distance -= static_cast<ptrdiff_t>(places[at].size);
    const size_t end = at + 1 < places.size() ? places[at + 1].offset : total;
    move(places[at].offset + places[at].size, end, distance);
  }
  put(page_ + 2, static_cast<uint16_t>(leaf_.num_pairs - 1));
}

void BranchMutator::write_child_page(const MutablePage& page, size_t index, Child child) {
  write_child(page.buffer.data(), node_count(page), index, child);
}

bool BranchMutator::fits_split(const PageRef& page, const TreeShape& shape, uint32_t page_size,
                               const Replacement& split) {
  const BranchAccessor branch(page, shape);
  const size_t grown =
      branch.total_length() + 24 + shape.key_end_size() + split.split->separator.size();
  return branch.num_keys < MAX_NODE_COUNT && grown <= page_size && grown <= page.buffer.size();
}

// Leaves the bytes that `BranchPageBuilder` would write over the page after `replace(index, 1,
// split)`, so that a split below costs a few moves instead of a rebuild of the branch: the new
// right child's checksum, page number, key end and separator are each let in at their place.
void BranchMutator::insert_split(const MutablePage& page, const TreeShape& shape, size_t index,
                                 const Replacement& split) {
  char* const data = page.buffer.data();
  const BranchAccessor branch(page, shape);
  const size_t num_keys = branch.num_keys;
  const Bytes separator = split.split->separator;
  const size_t key_end = shape.key_end_size();
  std::array<NodePiece, 4> pieces{{
      {BranchAccessor::checksum_offset(index + 1), sizeof(Checksum)},
      {BranchAccessor::child_offset(num_keys, index + 1), 8},
      {32 + 24 * num_keys + key_end * index, key_end},
      {branch.keys.start(index), separator.size()},
  }};
  const size_t used = branch.total_length();
  // Every key moves past the three table entries, and those after the separator past it too.
  if (!shape.key_width) {
    for (size_t key = 0; key < num_keys; ++key) {
      char* const end = data + branch.keys.table + 4 * key;
      const size_t shift = 24 + key_end + (key >= index ? separator.size() : 0);
      put(end, static_cast<uint32_t>(load<uint32_t>(end) + shift));
    }
  }
  open_gaps(data, pieces, used);
  const auto& [checksum, child, end, key] = pieces;
  ColumnWriter{data, shape.key_width, end.offset, key.offset}.append(separator);
  // As a built page has them: the spare bytes zero.
  data[1] = 0;
  std::memset(data + 4, 0, 4);
  put(data + 2, static_cast<uint16_t>(num_keys + 1));
  write_child(data, num_keys + 1, index, split.left);
  write_child(data, num_keys + 1, index + 1, split.split->right);
}

}  // namespace zolt::store
