// Reading a B-tree. Whoever uses these keeps the page store, and the tree's transaction, alive.
#pragma once

#include <functional>
#include <vector>

#include "store/btree/node.h"

namespace zolt::store {

// The entries of a tree in ascending key order. The tree must not change meanwhile.
class BtreeRangeIter {
 public:
  BtreeRangeIter(const NodeReader& tree, const std::optional<PageRef>& root);

  // The entry is valid until the next call. None at the end and after an error.
  StorageResult<std::optional<Entry>> next() {
    if (leaf_ && index_ < leaf_->num_pairs) return leaf_->entry(index_++);
    return enter_next_leaf();
  }

 private:
  struct Level {
    PageRef branch;
    size_t next_child;
  };

  StorageResult<std::optional<Entry>> enter_next_leaf();
  StorageResult<std::optional<PageRef>> next_leaf_page();

  NodeReader tree_;
  std::vector<Level> path_;
  PageRef page_;
  std::optional<LeafAccessor> leaf_;  // of `page_`
  size_t index_ = 0;
};

// A tree at one root, whose page it holds.
class Btree {
 public:
  static StorageResult<Btree> open(const NodeReader& tree, const Root& root);

  bool empty() const { return !root_; }
  StorageResult<OptionalValue> get(Bytes key) const;
  BtreeRangeIter range() const { return {tree_, root_}; }

 private:
  Btree(const NodeReader& tree, std::optional<PageRef> root)
      : tree_(tree), root_(std::move(root)) {}

  NodeReader tree_;
  std::optional<PageRef> root_;
};

// One-off uses of a tree.
StorageResult<OptionalValue> find_value(const NodeReader& tree, const Root& root, Bytes key);
StorageResult<> for_each_entry(const NodeReader& tree, const Root& root,
                               const std::function<StorageResult<>(Entry)>& visit);

// Gets a checked page and the checksum that its parent holds for it.
using PageVisitor = std::function<StorageResult<>(const PageRef&, const TreeShape&, Checksum)>;

// Visits every page, each before its children. A page that is reached twice is `Corrupted`.
StorageResult<> visit_all_pages(const NodeReader& tree, const Root& root, const PageVisitor& visit);
// The same for a multimap table with its subtrees; the shape gives the widths of key and member.
StorageResult<> visit_multimap_table_pages(const NodeReader& table, const Root& root,
                                           const PageVisitor& visit);

// A `PageVisitor` that fails with `Corrupted` at a page that does not match its checksum.
StorageResult<> verify_checksum(const PageRef& page, const TreeShape& shape, Checksum expected);

}  // namespace zolt::store
