/*
 * Reads a B-tree from its root down, for single lookups, ordered scans and walks over whole trees
 * of pages. Pages come through `NodeReader::read`, which checks a node before an accessor here
 * relies on its counts and offsets. A scan keeps a stack of branches and one current leaf, while a
 * page walk recurses and hands each page to a visitor. An empty root is an empty tree, not an
 * error.
 */
#include "store/btree/btree.h"

namespace zolt::store {
namespace {

constexpr char INLINE_COLLECTION = 1;
constexpr char SUBTREE_COLLECTION = 3;

OptionalValue find_in_leaf(PageRef page, const TreeShape& shape, Bytes key) {
  const LeafAccessor leaf(page, shape);
  const Position at = leaf.keys.search(leaf.num_pairs, shape, key);
  if (!at.found) return std::nullopt;
  // The value is a slice of the page, so the guard takes the page's buffer along with it.
  return AccessGuard(std::move(page.buffer), leaf.values[at.index]);
}

struct PageWalk {
  const NodeReader& tree;
  const PageVisitor& visit;
  std::unordered_set<uint64_t> seen = {};

  StorageResult<> from(Child node, size_t depth) {
    // The page is noted before it is read, so a cycle ends here instead of recursing on.
    if (!seen.insert(node.page.packed()).second) {
      return corrupted("Page {} is used twice", node.page.text());
    }
    ZOLT_ASSIGN(const PageRef page, tree.read(node.page, depth));
    // A visitor that rejects a branch stops the walk before the branch's child pointers are
    // followed.
    ZOLT_TRY(visit(page, tree.shape, node.checksum));
    if (is_leaf(page)) return {};
    const BranchAccessor branch(page, tree.shape);
    // A branch has one child more than keys: 2 keys separate children 0, 1 and 2.
    for (size_t index = 0; index <= branch.num_keys; ++index) {
      ZOLT_TRY(from(branch.child(index), depth + 1));
    }
    return {};
  }
};

// The root of a collection's subtree; none when its members are inline.
StorageResult<Root> subtree_root(Bytes collection) {
  if (collection.starts_with(INLINE_COLLECTION)) return Root();
  // The tag takes the first byte, so a header needs `SIZE + 1` bytes in all.
  if (collection.starts_with(SUBTREE_COLLECTION) && collection.size() > BtreeHeader::SIZE) {
    return BtreeHeader::from_bytes(&collection[1]);
  }
  return corrupted("Invalid collection in a multimap table");
}

}  // namespace

// A leaf root is loaded at once with `index_` 0, so `next` serves it directly. A branch root only
// goes on the stack, and the first `next` descends from it.
BtreeRangeIter::BtreeRangeIter(const NodeReader& tree, const std::optional<PageRef>& root)
    : tree_(tree) {
  if (!root) return;
  if (is_leaf(*root)) {
    page_ = *root;
    leaf_.emplace(page_, tree_.shape);
  } else {
    path_.push_back({*root, 0});
  }
}

// Resumes the depth-first walk where the last leaf was found. `path_` holds the branches above
// that leaf, so its size is the depth of the child to read. A branch with 1 key hands out children
// 0 and 1, and is popped when its counter gives 2.
StorageResult<std::optional<PageRef>> BtreeRangeIter::next_leaf_page() {
  while (!path_.empty()) {
    const BranchAccessor branch(path_.back().branch, tree_.shape);
    const size_t index = path_.back().next_child++;
    if (index > branch.num_keys) {
      path_.pop_back();
      continue;
    }
    ZOLT_ASSIGN(PageRef child, tree_.read(branch.child_page(index), path_.size()));
    if (!is_leaf(child)) {
      path_.push_back({std::move(child), 0});
      continue;
    }
    // Without this, branches that name one child many times would make the walk endless.
    const Bytes first = LeafAccessor(child, tree_.shape).keys[0];
    // `leaf_` is still the previous leaf here. Equal keys count as disorder too, since a key may
    // occur once in a tree.
    if (leaf_ && tree_.shape.compare(leaf_->keys[leaf_->num_pairs - 1], first) >= 0) {
      return corrupted("Leaf page {} is out of order", child.number.text());
    }
    return child;
  }
  return std::nullopt;
}

StorageResult<std::optional<Entry>> BtreeRangeIter::enter_next_leaf() {
  auto page = next_leaf_page();
  if (!page) {
    // With the stack empty and the old leaf used up, later calls find nothing and give none.
    path_.clear();
    return tl::unexpected(page.error());
  }
  if (!*page) return std::nullopt;
  page_ = **std::move(page);
  // Entry 0 is returned right away, so the next call goes on with entry 1.
  index_ = 1;
  return leaf_.emplace(page_, tree_.shape).entry(0);
}

StorageResult<Btree> Btree::open(const NodeReader& tree, const Root& root) {
  if (!root) return Btree(tree, std::nullopt);
  ZOLT_ASSIGN(PageRef page, tree.read(root->root.page, 0));
  return Btree(tree, std::move(page));
}

StorageResult<OptionalValue> Btree::get(Bytes key) const {
  if (!root_) return std::nullopt;
  if (is_leaf(*root_)) return find_in_leaf(*root_, tree_.shape, key);
  PageRef page;
  // The root page is already held, so reading starts at depth 1. The depth also ends a descent
  // through a cycle, as `read` refuses one that is too deep.
  for (size_t depth = 1;; ++depth) {
    const BranchAccessor branch(depth == 1 ? *root_ : page, tree_.shape);
    ZOLT_ASSIGN(page, tree_.read(branch.child_page(branch.child_for_key(tree_.shape, key)), depth));
    if (is_leaf(page)) return find_in_leaf(std::move(page), tree_.shape, key);
  }
}

StorageResult<OptionalValue> find_value(const NodeReader& tree, const Root& root, Bytes key) {
  ZOLT_ASSIGN(const Btree opened, Btree::open(tree, root));
  return opened.get(key);
}

StorageResult<> for_each_entry(const NodeReader& tree, const Root& root,
                               const std::function<StorageResult<>(Entry)>& visit) {
  ZOLT_ASSIGN(const Btree opened, Btree::open(tree, root));
  for (BtreeRangeIter entries = opened.range();;) {
    ZOLT_ASSIGN(const auto entry, entries.next());
    if (!entry) return {};
    ZOLT_TRY(visit(*entry));
  }
}

StorageResult<> visit_all_pages(const NodeReader& tree, const Root& root,
                                const PageVisitor& visit) {
  return root ? PageWalk{tree, visit}.from(root->root, 0) : StorageResult<>();
}

StorageResult<> visit_multimap_table_pages(const NodeReader& table, const Root& root,
                                           const PageVisitor& visit) {
  // In the outer tree a value is a whole collection of no fixed width. In a subtree the members
  // are the keys, and their values have width 0.
  const NodeReader outer{table.mem, {table.shape.key_width, std::nullopt}, table.hint};
  const NodeReader members{table.mem, {table.shape.value_width, 0}, table.hint};
  // One walk serves all the subtrees, so its `seen` set also catches a page that two collections
  // share.
  PageWalk subtrees{members, visit};
  const auto visit_outer = [&](const PageRef& page, const TreeShape& shape,
                               Checksum checksum) -> StorageResult<> {
    // The caller's visitor sees the leaf before its collections are parsed, so a failed checksum
    // is reported ahead of any error in them.
    ZOLT_TRY(visit(page, shape, checksum));
    if (!is_leaf(page)) return {};
    const LeafAccessor leaf(page, shape);
    for (size_t index = 0; index < leaf.num_pairs; ++index) {
      ZOLT_ASSIGN(const Root subtree, subtree_root(leaf.values[index]));
      if (subtree) ZOLT_TRY(subtrees.from(subtree->root, 0));
    }
    return {};
  };
  return visit_all_pages(outer, root, visit_outer);
}

StorageResult<> verify_checksum(const PageRef& page, const TreeShape& shape, Checksum expected) {
  if (node_checksum(page, shape) == expected) return {};
  return corrupted("Page {} does not match its checksum", page.number.text());
}

}  // namespace zolt::store
