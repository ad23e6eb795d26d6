// Transactions: one writer at a time, and any number of readers beside it.
#pragma once

#include <memory>

#include "store/error.h"
#include "store/table.h"

namespace zolt::store {

struct Snapshot;

enum class Durability : uint8_t {
  None,       // visible to readers at once, on the disk with the next durable commit
  Eventual,   // no weaker than `Immediate` on the supported systems
  Immediate,  // on the disk when the commit returns
};

struct CommitSettings {
  Durability durability = Durability::Immediate;
  bool two_phase_commit = false;  // sync the pages before the header names them
  bool quick_repair = false;      // also save the allocator state; implies two phases
};

// The user tables as of the last commit before it began. Thread-safe.
class ReadTransaction {
 public:
  Result<ReadOnlyTable, TableError> open_table(const TableDefinition& definition) const;

 private:
  friend class Database;
  explicit ReadTransaction(std::shared_ptr<const Snapshot> snapshot)
      : snapshot_(std::move(snapshot)) {}

  std::shared_ptr<const Snapshot> snapshot_;
};

// Aborted when destroyed without a commit. With its tables, it is for one thread at a time.
class WriteTransaction {
 public:
  WriteTransaction(WriteTransaction&& other) noexcept = default;
  ~WriteTransaction();

  // Creates the table when it is missing. A table can have one handle at a time.
  Result<Table, TableError> open_table(const TableDefinition& definition,
                                       SourceLocation location = SourceLocation::current());

  // Both end the transaction. After a failed commit the store must be opened again.
  Result<void, CommitError> commit(CommitSettings settings = {});
  StorageResult<> abort();

 private:
  friend class Database;
  explicit WriteTransaction(std::shared_ptr<Writer> writer) : writer_(std::move(writer)) {}

  std::shared_ptr<Writer> writer_;
};

}  // namespace zolt::store
