#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "store/page/transactional_memory.h"

namespace zolt::store {

// Grants the writer slot and knows which committed states are still needed. Thread-safe.
class TransactionTracker {
 public:
  // Before any transaction. `savepoints` are the states that the file's savepoints keep.
  void start(TransactionId last_committed, const std::vector<TransactionId>& savepoints);

  // Waits for the writer slot.
  TransactionId start_write_transaction();
  void end_write_transaction();

  // Keeps the last commit readable, and gives it.
  CommitSlot register_read_transaction(const TransactionalMemory& mem);
  void deallocate_read_transaction(TransactionId id);

  // The state before a non-durable commit is the one on the disk, and needed until a durable one.
  void add_non_durable_commit(TransactionId id);
  void release_non_durable_commits();

  // Pages freed by transactions below this can be reused by the durable commit of `writer`.
  TransactionId release_bound(TransactionId writer) const;
  std::optional<TransactionId> first_savepoint() const { return first_savepoint_; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable writer_released_;
  bool writer_live_ = false;
  TransactionId last_transaction_id_ = 0;
  std::multiset<TransactionId> readers_;
  std::optional<TransactionId> first_non_durable_commit_;
  std::optional<TransactionId> first_savepoint_;  // constant after `start`
};

// What a database and its transactions share. The last of them to go closes the file.
struct OpenStore {
  OpenStore(std::unique_ptr<StorageBackend> file, uint64_t read_cache, uint64_t write_cache)
      : mem(std::move(file), read_cache, write_cache) {}
  // Finishes the close of a database that a reader outlived. Without one, or after a failed one,
  // the file stays marked as in use, and the next open repairs it.
  ~OpenStore() {
    if (closing) (void)mem.close();
  }

  TransactionalMemory mem;
  TransactionTracker tracker;
  std::atomic<bool> closing = false;  // the database's close has saved what the file needs
};

// A registered reader of one commit.
struct Snapshot {
  explicit Snapshot(std::shared_ptr<OpenStore> of)
      : store(std::move(of)), slot(store->tracker.register_read_transaction(store->mem)) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot() { store->tracker.deallocate_read_transaction(slot.transaction_id); }

  const std::shared_ptr<OpenStore> store;
  const CommitSlot slot;
};

}  // namespace zolt::store
