/*
 * Inserts or replaces one entry by recursing to its leaf and carrying a `Replacement` back up.
 * Without a split the level above only swaps a child pointer; with one it is rebuilt around both
 * halves and may split in turn. A split that reaches the root adds a level. `previous_`, set in
 * the leaf when the key exists, is the result and also decides whether the length grows.
 */
#include "store/btree/btree_mut.h"

namespace zolt::store {

// One insertion. Each level gives what replaces its page in the level above.
class InsertHelper {
 public:
  InsertHelper(BtreeMut& target, Entry entry)
      : target_(target), tree_(target.tree_), entry_(entry) {}

  StorageResult<OptionalValue> run() {
    Root& root = target_.root_;
    if (!root) {
      ZOLT_ASSIGN(const Child leaf, lone_leaf());
      root = BtreeHeader{leaf, 1};
      return std::nullopt;
    }
    ZOLT_ASSIGN(Replacement top, insert_under(root->root, 0));
    if (top.split) {
      // The new root starts with the left half as its only child, which is then replaced by both
      // halves and the key between them.
      BranchPageBuilder builder(tree_);
      builder.push_child(top.left);
      builder.replace(0, 1, top);
      ZOLT_ASSIGN(top.left, builder.build());
    }
    root = BtreeHeader{top.left, root->length + (previous_ ? 0 : 1)};
    return std::move(previous_);
  }

 private:
  StorageResult<Child> lone_leaf() {
    LeafPageBuilder builder(tree_);
    builder.push(entry_);
    return builder.build();
  }

  StorageResult<Replacement> insert_under(Child node, size_t depth) {
    ZOLT_ASSIGN(const PageRef page, tree_.read(node.page, depth));
    return is_leaf(page) ? insert_into_leaf(page, node) : insert_into_branch(page, depth);
  }

  StorageResult<Replacement> insert_into_leaf(const PageRef& page, Child node) {
    const LeafAccessor leaf(page, tree_.shape);
    const Position at = leaf.keys.search(leaf.num_pairs, tree_.shape, entry_.key);

    // One large value is not copied for the sake of a neighbour.
    if (!at.found && leaf.num_pairs == 1 && leaf.total_length() >= tree_.mem->get_page_size()) {
      ZOLT_ASSIGN(const Child added, lone_leaf());
      // The separator is the greatest key of the left page. Adding "a" beside "m" gives "a" on the
      // left with separator "a"; adding "z" leaves "m" on the left with separator "m". The old
      // page stays in use, so it is not freed.
      return at.index == 0 ? Replacement{added, {{std::string(entry_.key), node}}}
                           : Replacement{node, {{std::string(leaf.keys[0]), added}}};
    }

    if (tree_.mem->uncommitted(page) && LeafMutator::fits_in_place(page, tree_.shape, at, entry_)) {
      ZOLT_ASSIGN(const MutablePage writable, tree_.mem->get_page_mut(page));
      LeafMutator mutator(writable, tree_.shape);
      if (at.found) {
        // The copy must come before `replace`, which overwrites the old value's bytes.
        previous_ = AccessGuard::copy_of(leaf.values[at.index]);
        mutator.replace(at.index, entry_.value);
      } else {
        mutator.insert(at.index, entry_);
      }
      return Replacement{{page.number}};
    }

    // Builds the leaf anew with the entry at its place. At index 2 it takes entries 0 and 1, then
    // the new one, then goes on from 3 if the key was found, or from 2 if not.
    LeafPageBuilder builder(tree_);
    builder.push_entries(leaf, 0, at.index);
    builder.push(entry_);
    builder.push_entries(leaf, at.index + (at.found ? 1 : 0), leaf.num_pairs);
    if (at.found) {
      // A page of this transaction is rewritten in place, so its value is copied first.
      previous_ = tree_.mem->uncommitted(page) ? AccessGuard::copy_of(leaf.values[at.index])
                                               : AccessGuard(page.buffer, leaf.values[at.index]);
    }
    return replacing(page, builder);
  }

  StorageResult<Replacement> insert_into_branch(const PageRef& page, size_t depth) {
    const BranchAccessor branch(page, tree_.shape);
    const size_t index = branch.child_for_key(tree_.shape, entry_.key);
    ZOLT_ASSIGN(const Replacement below, insert_under(branch.child(index), depth + 1));
    if (!below.split) {
      ZOLT_ASSIGN(const Child updated, target_.with_child(page, index, below.left));
      return Replacement{updated};
    }
    BranchPageBuilder builder(tree_);
    builder.push_page(branch);
    // One child becomes two, so a branch of 3 children now has 4 and may itself be too large.
    builder.replace(index, 1, below);
    return replacing(page, builder);
  }

  // A page that this transaction wrote is reused for the new one, or its left half.
  StorageResult<Replacement> replacing(const PageRef& old, const auto& builder) {
    MutablePage reuse;
    if (tree_.mem->uncommitted(old)) {
      ZOLT_ASSIGN(reuse, tree_.mem->get_page_mut(old));
    }
    ZOLT_ASSIGN(Replacement built, builder.build_or_split(reuse.buffer ? &reuse : nullptr));
    // If the left half went into the old page, the numbers match, and freeing it would give up the
    // page just written.
    if (built.left.page != old.number) ZOLT_TRY(target_.conditional_free(old.number));
    return built;
  }

  BtreeMut& target_;
  const NodeReader& tree_;
  const Entry entry_;
  OptionalValue previous_;
};

StorageResult<OptionalValue> BtreeMut::insert(Bytes key, Bytes value) {
  return InsertHelper(*this, {key, value}).run();
}

}  // namespace zolt::store
