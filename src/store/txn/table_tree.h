// A table tree maps table names to stored definitions. A commit has one for the user's tables and
// one for the store's own.
#pragma once

#include <map>

#include "store/btree/btree_mut.h"

namespace zolt::store {

inline constexpr TreeShape TABLE_TREE_SHAPE{std::nullopt, std::nullopt, KeyOrder::Text};

enum class TableType : uint8_t { Normal = 3, Multimap = 4 };

struct InternalTableDefinition {
  struct Side {
    TypeName type;
    FixedWidth width;
    uint32_t alignment = 1;
  };

  TableType kind = TableType::Normal;
  Root root;
  Side key;
  Side value;

  static InternalTableDefinition of(const TableDefinition& table, const Root& root);
  static StorageResult<InternalTableDefinition> from_bytes(Bytes record);
  std::string to_bytes() const;

  Result<void, TableError> check_table_types(const TableDefinition& expected) const;
  StorageResult<> visit_all_pages(TransactionalMemory& mem, const PageVisitor& visit) const;
};

// A table tree at one root.
struct TableTree {
  TransactionalMemory& mem;
  Root root;
  PageHint hint = PageHint::None;

  StorageResult<std::optional<InternalTableDefinition>> get_table_untyped(Bytes name) const;
  // Checked against the types of `table`.
  Result<std::optional<InternalTableDefinition>, TableError> get_table(
      const TableDefinition& table) const;
  // Of the tree itself and of every table in it.
  StorageResult<> visit_all_pages(const PageVisitor& visit) const;
};

// A table that the write transaction has opened.
struct StagedTable {
  BtreeMut tree;
  InternalTableDefinition stored;         // as the table tree has it
  std::optional<SourceLocation> open_at;  // while a handle on it lives
};

// The write transaction's table tree. Its tables keep their addresses for as long as it lives.
class TableTreeMut {
 public:
  TableTreeMut(TransactionalMemory& mem, const Root& root)
      : mem_(mem), tree_(mem, TABLE_TREE_SHAPE, root, freed_pages_) {}
  TableTreeMut(const TableTreeMut&) = delete;
  TableTreeMut& operator=(const TableTreeMut&) = delete;

  // The committed pages that this tree and its tables have stopped using.
  PageNumbers& freed_pages() { return freed_pages_; }
  const StagedTable* staged(Bytes name) const;

  Result<StagedTable*, TableError> get_or_create_table(const TableDefinition& table);
  // For a table that this transaction has not opened. A missing one is no error.
  StorageResult<> delete_table(Bytes name);

  // Writes the roots of the changed tables, with their checksums, into their definitions.
  StorageResult<> flush_table_root_updates();
  // Flushes, and gives the tree's own root with its checksum.
  StorageResult<Root> finalize();

 private:
  TableTree view() const { return {mem_, tree_.root()}; }

  TransactionalMemory& mem_;
  PageNumbers freed_pages_;
  BtreeMut tree_;
  std::map<std::string, StagedTable, std::less<>> pending_table_updates_;
};

}  // namespace zolt::store
