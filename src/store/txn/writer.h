#pragma once

#include "store/transaction.h"
#include "store/txn/system_tables.h"
#include "store/txn/transaction_tracker.h"

namespace zolt::store {

// The state of a write transaction, shared by its handle and its tables. It holds the writer slot
// from its construction, which waits for it, until `commit` or `abort`.
class Writer {
 public:
  explicit Writer(std::shared_ptr<OpenStore> store);
  ~Writer() { (void)abort(); }

  Result<StagedTable*, TableError> open_table(const TableDefinition& table,
                                              SourceLocation location);

  // Runs a change of a tree. One that fails, even by an exception, may leave the tree half changed,
  // and so bars every later change and the commit.
  template <class Change>
  auto change(Change run) -> decltype(run()) {
    ZOLT_TRY(check_changeable());
    broken_ = true;
    auto result = run();
    broken_ = !result;
    return result;
  }

  StorageResult<> commit(CommitSettings settings);
  StorageResult<> abort();

 private:
  StorageResult<> check_changeable() const;
  void end();

  std::shared_ptr<OpenStore> store_;  // null once the transaction has ended
  const TransactionId id_;
  TableTreeMut tables_;
  bool broken_ = false;
};

}  // namespace zolt::store
