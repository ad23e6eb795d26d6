// Writing pages: builders make new ones, mutators edit those of the running transaction.
// A builder borrows its keys and values, so hold the pages they come from until it has built.
#pragma once

#include <vector>

#include "store/btree/node.h"

namespace zolt::store {

// What takes the place of a page in its parent: one page, or two after a split.
struct Replacement {
  struct Split {
    std::string separator;
    Child right;
  };

  Child left;
  std::optional<Split> split;
};

class LeafPageBuilder {
 public:
  explicit LeafPageBuilder(const NodeReader& tree) : tree_(tree) {}

  void push(Entry entry) { pairs_.push_back(entry); }
  // The entries [first, end) of `leaf`.
  void push_entries(const LeafAccessor& leaf, size_t first, size_t end);
  void push_entries_except(const LeafAccessor& leaf, size_t skipped);

  // `reuse`, a page of the running transaction that is to be replaced, takes the (left) node when
  // it has room; the caller frees it when it did not.
  StorageResult<Child> build(const MutablePage* reuse = nullptr) const {
    return write(pairs_, reuse);
  }
  // Two halves of about equal bytes when the pairs are several and exceed a page.
  StorageResult<Replacement> build_or_split(const MutablePage* reuse = nullptr) const;

 private:
  size_t required_bytes(std::span<const Entry> pairs) const;
  StorageResult<Child> write(std::span<const Entry> pairs, const MutablePage* reuse) const;

  const NodeReader& tree_;
  std::vector<Entry> pairs_;
};

// Children and keys are two lists, which may be filled in any interleaving.
class BranchPageBuilder {
 public:
  explicit BranchPageBuilder(const NodeReader& tree) : tree_(tree) {}

  void push_child(Child child) { children_.push_back(child); }
  void push_key(Bytes key) { keys_.push_back(key); }
  void push_page(const BranchAccessor& branch);
  // Puts `replacement` in the place of `count` children from `first` on and the keys between them.
  void replace(size_t first, size_t count, const Replacement& replacement);
  // With the key after it, or before it for the last child.
  void remove_child(size_t index);

  std::optional<Child> single_child() const {
    return children_.size() == 1 ? std::optional(children_[0]) : std::nullopt;
  }
  size_t required_bytes() const { return required_bytes(keys_); }
  StorageResult<Child> build(const MutablePage* reuse = nullptr) const {
    return write(children_, keys_, reuse);
  }
  // Two halves of about equal count when the keys are at least three and exceed a page.
  StorageResult<Replacement> build_or_split(const MutablePage* reuse = nullptr) const;

 private:
  size_t required_bytes(std::span<const Bytes> keys) const;
  StorageResult<Child> write(std::span<const Child> children, std::span<const Bytes> keys,
                             const MutablePage* reuse) const;

  const NodeReader& tree_;
  std::vector<Child> children_;
  std::vector<Bytes> keys_;
};

// For one edit of a checked leaf, which stays sound.
class LeafMutator {
 public:
  LeafMutator(const MutablePage& page, const TreeShape& shape)
      : page_(page.buffer.data()), shape_(shape), leaf_(page, shape) {}

  static bool fits_in_place(const PageRef& page, const TreeShape& shape, Position at, Entry entry);

  void replace(size_t index, Bytes value);
  void insert(size_t index, Entry entry);
  // The leaf must keep an entry.
  void remove(size_t index);

 private:
  struct Piece {
    size_t offset;
    size_t size;
  };

  std::array<Piece, 4> pieces(size_t index, Entry entry) const;
  void move(size_t from, size_t end, ptrdiff_t distance);
  // Adds to the end offsets of the items [first, end) of `column`.
  void shift_ends(const Column& column, size_t first, size_t end, ptrdiff_t distance);
  // For an entry at `index` that comes (`sign` 1) or goes (-1), before any byte is moved.
  void shift_all_ends(size_t index, Entry entry, ptrdiff_t sign);

  char* page_;
  const TreeShape& shape_;
  const LeafAccessor leaf_;
};

struct BranchMutator {
  static void write_child_page(const MutablePage& page, size_t index, Child child);
};

}  // namespace zolt::store
