/*
 * Hands out transaction ids and the single writer slot, and works out from the registered readers,
 * the savepoints and the non-durable commits how far freed pages may be reused. One mutex guards
 * this state.
 */
#include "store/txn/transaction_tracker.h"

namespace zolt::store {

void TransactionTracker::start(TransactionId last_committed,
                               const std::vector<TransactionId>& savepoints) {
  const std::lock_guard lock(mutex_);
  // Every open leaves two ids unused, as the server's does.
  last_transaction_id_ = last_committed + 2;
  // Savepoints count as readers, so they hold back `release_bound` in the same way.
  readers_.insert(savepoints.begin(), savepoints.end());
  if (!savepoints.empty()) first_savepoint_ = savepoints.front();
}

TransactionId TransactionTracker::start_write_transaction() {
  std::unique_lock lock(mutex_);
  writer_released_.wait(lock, [&] { return !writer_live_; });
  writer_live_ = true;
  return ++last_transaction_id_;
}

void TransactionTracker::end_write_transaction() {
  const std::lock_guard lock(mutex_);
  writer_live_ = false;
  writer_released_.notify_one();
}

CommitSlot TransactionTracker::register_read_transaction(const TransactionalMemory& mem) {
  // The slot is read and registered under one lock, so `release_bound` cannot run in between and
  // miss this reader.
  const std::lock_guard lock(mutex_);
  CommitSlot slot = mem.current_slot();
  readers_.insert(slot.transaction_id);
  return slot;
}

void TransactionTracker::deallocate_read_transaction(TransactionId id) {
  const std::lock_guard lock(mutex_);
  // Erases one entry, as several readers may share an id. The id must be registered.
  readers_.erase(readers_.find(id));
}

void TransactionTracker::add_non_durable_commit(TransactionId id) {
  const std::lock_guard lock(mutex_);
  if (!first_non_durable_commit_) first_non_durable_commit_ = id;
}

void TransactionTracker::release_non_durable_commits() {
  const std::lock_guard lock(mutex_);
  first_non_durable_commit_.reset();
}

TransactionId TransactionTracker::release_bound(TransactionId writer) const {
  const std::lock_guard lock(mutex_);
  const TransactionId bound = first_non_durable_commit_.value_or(writer);
  // A reader of commit 7 no longer needs what 7 itself freed. With writer 10 and oldest reader 7
  // this gives min(9, 7) + 1 = 8.
  return readers_.empty() ? bound : std::min(bound - 1, *readers_.begin()) + 1;
}

}  // namespace zolt::store
