// Open tables. Each handle is for one thread at a time and keeps alive whatever it needs.
#pragma once

#include <memory>
#include <optional>

#include "store/error.h"
#include "store/page/page_buffer.h"

namespace zolt::store {

class BtreeRangeIter;
class Writer;
struct StagedTable;
struct TableSnapshot;

// The entries of a table in ascending key order.
class Range {
 public:
  Range(Range&& other) noexcept;
  ~Range();

  // The next entry, whose bytes are valid until the next call; none at the end and after an error.
  StorageResult<std::optional<Entry>> next();

 private:
  friend class ReadOnlyTable;
  explicit Range(std::shared_ptr<const TableSnapshot> table);

  std::shared_ptr<const TableSnapshot> table_;
  std::unique_ptr<BtreeRangeIter> entries_;
};

// A table as one commit left it. It may outlive its `ReadTransaction`.
class ReadOnlyTable {
 public:
  StorageResult<OptionalValue> get(Bytes key) const;
  StorageResult<Range> range() const;
  uint64_t len() const;

 private:
  friend class ReadTransaction;
  explicit ReadOnlyTable(std::shared_ptr<const TableSnapshot> table) : table_(std::move(table)) {}

  std::shared_ptr<const TableSnapshot> table_;
};

// A table of the write transaction. Its changes belong to the transaction at once, whether or not
// the handle is closed before the commit. Once the transaction has ended they fail. After a change
// has failed in the file, the transaction can only be aborted.
class Table {
 public:
  Table(Table&& other) noexcept = default;
  ~Table();

  // Gives the previous value. A key or value that is not of the table's type is refused.
  StorageResult<OptionalValue> insert(Bytes key, Bytes value);
  // Gives the removed value; a missing key is no error.
  StorageResult<OptionalValue> remove(Bytes key);

 private:
  friend class WriteTransaction;
  Table(std::shared_ptr<Writer> writer, StagedTable& table)
      : writer_(std::move(writer)), table_(&table) {}

  std::shared_ptr<Writer> writer_;
  StagedTable* table_;  // owned by the writer
};

}  // namespace zolt::store
