/*
 * Removes one key by recursing to its leaf and repairing the pages on the way back up. Each level
 * returns a `DeletionResult`, which tells the level above to swap a child pointer, drop the child
 * or merge it with a neighbour, and `run` turns the last one into the new root. All levels share
 * `removed_`: the leaf sets it when it finds the key, and while it is empty each level hands its
 * node back unchanged.
 */
#include "store/btree/btree_mut.h"

namespace zolt::store {
namespace {

// What a level leaves for the one above. "Partial" is under a third of a page.
struct DeletionResult {
  enum Kind : uint8_t {
    Subtree,        // `child` takes the page's place
    DeletedLeaf,    // the leaf held nothing else
    PartialLeaf,    // `leaf`, already freed, is to be merged without its entry `position`
    PartialBranch,  // the new branch `child` is to be merged
    DeletedBranch,  // the branch is gone, and `child` was its last child
  };

  Kind kind;
  Child child = {};
  PageRef leaf = {};
  size_t position = 0;
};

using Outcome = StorageResult<DeletionResult>;

}  // namespace

// One removal.
class DeleteHelper {
 public:
  DeleteHelper(BtreeMut& target, Bytes key)
      : target_(target), tree_(target.tree_), page_size_(tree_.mem->get_page_size()), key_(key) {}

  StorageResult<OptionalValue> run() {
    Root& root = target_.root_;
    if (!root) return std::nullopt;
    ZOLT_ASSIGN(DeletionResult top, delete_under(root->root, 0));
    if (!removed_) return std::nullopt;
    // A partial leaf gets this far only when the root itself is a leaf, because a branch never
    // passes that kind on. The leaf still counts the removed entry, so with 3 pairs the tree's
    // length must be 3. Ruling out 0 keeps `length - 1` from wrapping.
    const bool partial_leaf = top.kind == DeletionResult::PartialLeaf;
    if (root->length == 0 || (partial_leaf && node_count(top.leaf) != root->length)) {
      return corrupted("Tree at page {} has a wrong length", root->root.page.text());
    }
    if (partial_leaf) {
      // The root has no sibling to merge with, so the small leaf is written as it is.
      ZOLT_ASSIGN(top.child, leaf_without(top.leaf, top.position));
    }
    const bool emptied = top.kind == DeletionResult::DeletedLeaf;
    // For the other kinds `child` is the new root. After `DeletedBranch` that is the old root's
    // last child, and the tree is one level lower.
    root = emptied ? Root() : BtreeHeader{top.child, root->length - 1};
    return std::move(removed_);
  }

 private:
  Outcome delete_under(Child node, size_t depth) {
    ZOLT_ASSIGN(const PageRef page, tree_.read(node.page, depth));
    return is_leaf(page) ? delete_from_leaf(page, node) : delete_from_branch(page, node, depth);
  }

  StorageResult<Child> leaf_without(const PageRef& page, size_t position) {
    LeafPageBuilder builder(tree_);
    builder.push_entries_except(LeafAccessor(page, tree_.shape), position);
    return builder.build();
  }

  Outcome delete_from_leaf(const PageRef& page, Child node) {
    const TreeShape& shape = tree_.shape;
    const LeafAccessor leaf(page, shape);
    const auto [index, found] = leaf.keys.search(leaf.num_pairs, shape, key_);
    if (!found) return DeletionResult{DeletionResult::Subtree, node};
    const Entry entry = leaf.entry(index);
    // The size the leaf would have without the entry, its two end offsets included. With 4096-byte
    // pages, 2048 or more allows an edit in place if the page is uncommitted, less than 1365 asks
    // for a merge, and the rest is rebuilt as a new leaf.
    const size_t remaining = leaf.total_length() - entry.key.size() - entry.value.size() -
                             shape.key_end_size() - shape.value_end_size();

    if (remaining >= page_size_ / 2 && tree_.mem->uncommitted(page)) {
      // Copied first, because the removal below changes the bytes that `entry` points to.
      removed_ = AccessGuard::copy_of(entry.value);
      ZOLT_ASSIGN(const MutablePage writable, tree_.mem->get_page_mut(page));
      LeafMutator(writable, shape).remove(index);
      return DeletionResult{DeletionResult::Subtree, {page.number}};
    }

    removed_.emplace(page.buffer, entry.value);
    DeletionResult result{DeletionResult::Subtree};
    // This test must come before the size test. A single pair leaves almost nothing, so it would
    // count as partial, and a leaf without pairs is not a valid node.
    if (leaf.num_pairs == 1) {
      result = {DeletionResult::DeletedLeaf};
    } else if (remaining < page_size_ / 3) {
      result = {.kind = DeletionResult::PartialLeaf, .leaf = page, .position = index};
    } else {
      ZOLT_ASSIGN(result.child, leaf_without(page, index));
    }
    ZOLT_TRY(target_.conditional_free(page.number));
    return result;
  }

  Outcome delete_from_branch(const PageRef& page, Child node, size_t depth) {
    const BranchAccessor branch(page, tree_.shape);
    const size_t index = branch.child_for_key(tree_.shape, key_);
    ZOLT_ASSIGN(const DeletionResult below, delete_under(branch.child(index), depth + 1));
    if (!removed_) return DeletionResult{DeletionResult::Subtree, node};
    if (below.kind == DeletionResult::Subtree) {
      ZOLT_ASSIGN(const Child updated, target_.with_child(page, index, below.child));
      return DeletionResult{DeletionResult::Subtree, updated};
    }

    BranchPageBuilder builder(tree_);
    builder.push_page(branch);
    Replacement merged;  // the builder borrows its separator
    if (below.kind == DeletionResult::DeletedLeaf) {
      builder.remove_child(index);
    } else {
      // The left neighbour is preferred, and the first child takes the right one. Index 3 gives
      // `other` 2 and `first` 2, while index 0 gives `other` 1 and `first` 0. Child 1 exists
      // because a checked branch has at least one key.
      const size_t other = index > 0 ? index - 1 : 1;
      const size_t first = std::min(index, other);
      ZOLT_ASSIGN(const PageRef sibling, tree_.read(branch.child_page(other), depth + 1));
      // Only a partial leaf may meet a leaf here. The two other kinds that remain come from
      // branches and need a branch beside them.
      if (is_leaf(sibling) != (below.kind == DeletionResult::PartialLeaf)) {
        return corrupted("Branch page {} has children of unequal height", page.number.text());
      }
      // A merge would copy the large value for a few small entries. Instead the partial leaf is
      // written alone, though small, and the sibling keeps its page and its slot.
      if (holds_one_large_value(sibling)) {
        ZOLT_ASSIGN(merged.left, leaf_without(below.leaf, below.position));
        builder.replace(index, 1, merged);
      } else {
        ZOLT_ASSIGN(merged, is_leaf(sibling) ? merge_leaves(below, sibling, other < index)
                                             : merge_branches(below, sibling, other < index,
                                                              branch.keys[first]));
        // The two neighbours give way to one page, or to two when the merged entries were split
        // again.
        builder.replace(first, 2, merged);
        ZOLT_TRY(target_.conditional_free(sibling.number));
      }
    }
    ZOLT_ASSIGN(DeletionResult result, finish_branch(builder));
    ZOLT_TRY(target_.conditional_free(page.number));
    return result;
  }

  bool holds_one_large_value(const PageRef& page) const {
    return is_leaf(page) && node_count(page) == 1 &&
           LeafAccessor(page, tree_.shape).total_length() >= page_size_;
  }

  // Entries have to be pushed in key order, so the side of the sibling decides which leaf goes
  // first.
  StorageResult<Replacement> merge_leaves(const DeletionResult& partial, const PageRef& sibling,
                                          bool sibling_first) {
    const LeafAccessor other(sibling, tree_.shape);
    LeafPageBuilder builder(tree_);
    if (sibling_first) builder.push_entries(other, 0, other.num_pairs);
    builder.push_entries_except(LeafAccessor(partial.leaf, tree_.shape), partial.position);
    if (!sibling_first) builder.push_entries(other, 0, other.num_pairs);
    return builder.build_or_split();
  }

  // A branch needs a key between any two children, so the parent's separator moves down between
  // the two lists. A sibling with 2 keys and 3 children, joined with a lone child, gives 3 keys
  // and 4 children.
  StorageResult<Replacement> merge_branches(const DeletionResult& partial, const PageRef& sibling,
                                            bool sibling_first, Bytes separator) {
    const BranchAccessor other(sibling, tree_.shape);
    BranchPageBuilder builder(tree_);
    if (sibling_first) {
      builder.push_page(other);
      builder.push_key(separator);
    }
    PageRef page;
    if (partial.kind == DeletionResult::PartialBranch) {
      // The depth serves only to limit a descent, and this reads a single known page, so 0 will
      // do.
      ZOLT_ASSIGN(page, tree_.read(partial.child.page, 0));
      if (is_leaf(page)) return corrupted("Page {} is used twice", page.number.text());
      builder.push_page(BranchAccessor(page, tree_.shape));
    } else {
      // The lone child stands at the same height as the sibling's children, so it can join them
      // directly.
      builder.push_child(partial.child);
    }
    if (!sibling_first) {
      builder.push_key(separator);
      builder.push_page(other);
    }
    ZOLT_ASSIGN(Replacement merged, builder.build_or_split());
    // The partial branch was written only to be carried up, and its content is now in `merged`. A
    // lone child has no such page, which leaves `page` empty.
    if (page.buffer) ZOLT_TRY(target_.conditional_free(page.number));
    return merged;
  }

  Outcome finish_branch(const BranchPageBuilder& builder) const {
    // A branch with one child would have no key, which `check_node` rejects, so the child itself
    // goes up.
    if (const auto only = builder.single_child()) {
      return DeletionResult{DeletionResult::DeletedBranch, *only};
    }
    ZOLT_ASSIGN(const Child built, builder.build());
    // A partial branch is built all the same, unlike a partial leaf. If it is the root, it simply
    // stays.
    const bool partial = builder.required_bytes() < page_size_ / 3;
    return DeletionResult{partial ? DeletionResult::PartialBranch : DeletionResult::Subtree, built};
  }

  BtreeMut& target_;
  const NodeReader& tree_;
  const size_t page_size_;
  const Bytes key_;
  OptionalValue removed_;
};

StorageResult<OptionalValue> BtreeMut::remove(Bytes key) { return DeleteHelper(*this, key).run(); }

}  // namespace zolt::store
