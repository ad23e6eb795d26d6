// Changing a B-tree by copy-on-write (insert.cpp, delete.cpp).
#pragma once

#include "store/btree/btree.h"
#include "store/btree/node_builder.h"

namespace zolt::store {

using PageNumbers = std::vector<PageNumber>;

// A tree of the running write transaction. Pages that the transaction allocated are edited in place
// and freed at once; committed pages that it replaces go to `freed`, since readers may need them.
// After an error the tree may name freed pages, so the transaction must not commit.
class BtreeMut {
 public:
  BtreeMut(TransactionalMemory& mem, TreeShape shape, Root root, PageNumbers& freed)
      : tree_{&mem, shape}, root_(root), freed_(&freed) {}

  const NodeReader& reader() const { return tree_; }
  const Root& root() const { return root_; }

  // Both give the value that the key had. Replacing a value by one of the same length, on a path
  // that this transaction has written, allocates and frees nothing.
  StorageResult<OptionalValue> insert(Bytes key, Bytes value);
  StorageResult<OptionalValue> remove(Bytes key);

  struct ValueBytes {
    MutablePage page;  // keeps `bytes` writable
    std::span<char> bytes;
  };
  // The bytes of the value under `key`, to be overwritten with as many, when every page on the way
  // to it belongs to this transaction; none otherwise. Like an insert of a value of the same
  // length, it leaves the checksums to the commit.
  StorageResult<std::optional<ValueBytes>> value_to_overwrite(Bytes key);

  // Replaces every `DEFERRED` by the real checksum, and gives the root.
  StorageResult<Root> finalize_dirty_checksums();

 private:
  friend class InsertHelper;
  friend class DeleteHelper;

  StorageResult<> conditional_free(PageNumber page);
  // The branch `page` with another child at `index`.
  StorageResult<Child> with_child(const PageRef& page, size_t index, Child child);
  StorageResult<Checksum> finalize(PageNumber number, size_t depth, size_t& budget);

  NodeReader tree_;
  Root root_;
  PageNumbers* freed_;
};

}  // namespace zolt::store
