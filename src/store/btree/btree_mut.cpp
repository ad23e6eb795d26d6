/*
 * Does the page work that inserts and removals share, gives access to values for overwriting, and
 * settles checksums for the commit. Edits link pages without computing their checksums.
 * `finalize_dirty_checksums` later descends through the transaction's own pages and works from the
 * leaves up, because a branch's checksum covers those of its children.
 */
#include "store/btree/btree_mut.h"

namespace zolt::store {

StorageResult<> BtreeMut::conditional_free(PageNumber page) {
  ZOLT_ASSIGN(const bool freed, tree_.mem->free_if_uncommitted(page));
  if (!freed) freed_->push_back(page);
  return {};
}

// An uncommitted branch is edited in place and keeps its number. A committed one is copied, so the
// level above gets a new number to store, and so on up to the root.
StorageResult<Child> BtreeMut::with_child(const PageRef& page, size_t index, Child child) {
  if (tree_.mem->uncommitted(page)) {
    // Most changes of a large transaction find the slot as they would leave it.
    if (BranchAccessor(page, tree_.shape).child(index) != child) {
      ZOLT_ASSIGN(const MutablePage writable, tree_.mem->get_page_mut(page));
      BranchMutator::write_child_page(writable, index, child);
    }
    return Child{page.number};
  }
  const size_t used = BranchAccessor(page, tree_.shape).total_length();
  ZOLT_ASSIGN(const MutablePage copy, tree_.mem->allocate(used));
  std::memcpy(copy.buffer.data(), page.buffer.data(), used);
  // The copy inherits the mark of a passed check. Swapping a child touches neither keys nor
  // offsets, which are what the check covers.
  copy.buffer.checked_as() = page.buffer.checked_as().load();
  BranchMutator::write_child_page(copy, index, child);
  freed_->push_back(page.number);
  return Child{copy.number};
}

StorageResult<std::optional<BtreeMut::ValueBytes>> BtreeMut::value_to_overwrite(Bytes key) {
  if (!root_) return std::nullopt;
  PageNumber number = root_->root.page;
  for (size_t depth = 0;; ++depth) {
    ZOLT_ASSIGN(const PageRef page, tree_.read(number, depth));
    // One committed page on the path is enough to give up, and nothing has been changed by then.
    if (!tree_.mem->uncommitted(page)) return std::nullopt;
    if (!is_leaf(page)) {
      const BranchAccessor branch(page, tree_.shape);
      number = branch.child_page(branch.child_for_key(tree_.shape, key));
      continue;
    }
    const LeafAccessor leaf(page, tree_.shape);
    const Position at = leaf.keys.search(leaf.num_pairs, tree_.shape, key);
    if (!at.found) return std::nullopt;
    ZOLT_ASSIGN(MutablePage writable, tree_.mem->get_page_mut(page));
    const size_t start = leaf.values.start(at.index);
    const std::span<char> bytes =
        writable.buffer.span().subspan(start, leaf.values[at.index].size());
    // The table's root now differs from the one it stored, so the commit stores it again.
    root_->root.checksum = DEFERRED;
    return ValueBytes{std::move(writable), bytes};
  }
}

// `budget` is the number of pages that a sound tree can still have to finalise.
StorageResult<Checksum> BtreeMut::finalize(PageNumber number, size_t depth, size_t& budget) {
  // The budget is shared by the whole recursion. With 3 uncommitted pages the fourth call finds 0
  // and fails, so a cycle cannot run on.
  if (budget-- == 0) return corrupted("Page {} is used twice", number.text());
  ZOLT_ASSIGN(const PageRef page, tree_.read(number, depth));
  if (is_leaf(page)) return node_checksum(page, tree_.shape);

  ZOLT_ASSIGN(const MutablePage writable, tree_.mem->get_page_mut(page));
  const BranchAccessor branch(writable, tree_.shape);
  for (size_t index = 0; index <= branch.num_keys; ++index) {
    const PageNumber child = branch.child_page(index);
    // A committed child keeps the checksum that the branch already holds. Its subtree has no page
    // of this transaction, since a change below would have replaced the child.
    if (!tree_.mem->uncommitted(child)) continue;
    ZOLT_ASSIGN(const Checksum checksum, finalize(child, depth + 1, budget));
    BranchMutator::write_child_page(writable, index, {child, checksum});
  }
  return node_checksum(writable, tree_.shape);
}

StorageResult<Root> BtreeMut::finalize_dirty_checksums() {
  // A committed root was not changed, so its stored checksum still holds.
  if (root_ && tree_.mem->uncommitted(root_->root.page)) {
    size_t budget = tree_.mem->uncommitted_count();
    ZOLT_ASSIGN(root_->root.checksum, finalize(root_->root.page, 0, budget));
  }
  return root_;
}

}  // namespace zolt::store
