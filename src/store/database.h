// The embedded store: a transactional key-value database in one file (docs/store.md).
//
//   ZOLT_ASSIGN(auto database, Builder().create(path));
//   ZOLT_ASSIGN(auto transaction, database.begin_write());
//   ZOLT_ASSIGN(auto table, transaction.open_table(PAGES_TABLE));
//   ZOLT_TRY(table.insert("key", "value"));
//   ZOLT_TRY(transaction.commit());
#pragma once

#include <functional>
#include <memory>

#include "store/backend.h"
#include "store/error.h"
#include "store/transaction.h"

namespace zolt::store {

struct OpenStore;

// Thread-safe. The file stays locked until the database and all its readers are gone.
class Database {
 public:
  Database(Database&& other) noexcept = default;
  Database& operator=(Database&& other) noexcept {
    std::swap(store_, other.store_);
    return *this;
  }
  // Ends the database: saves the allocator state when the file's saved one is not that of the last
  // commit, and marks the file closed cleanly, or has the last reader that still holds it do so as
  // it goes. It waits for a live write transaction, so end that first. A failure, also for want of
  // memory, leaves the file as its last commit left it, to be repaired by the next open.
  StorageResult<> close();
  // Only releases the file, and so can neither fail nor throw: without a `close` first, the file
  // stays marked as in use, and the next open repairs it.
  ~Database() = default;

  // Waits while another write transaction is live. Each of these fails once the database has been
  // closed.
  Result<WriteTransaction, TransactionError> begin_write() const;
  Result<ReadTransaction, TransactionError> begin_read() const;

  // Checks that the allocated pages are exactly those in use: `Corrupted` names a difference.
  // It reads the whole store and holds up writers meanwhile.
  StorageResult<> check_integrity() const;

 private:
  friend struct Builder;
  explicit Database(std::shared_ptr<OpenStore> store) : store_(std::move(store)) {}
  // Fails once the database has been closed, or moved from.
  StorageResult<> check_open() const;

  std::shared_ptr<OpenStore> store_;
};

struct RepairProgress {
  double progress = 0;   // 0 to 1
  bool aborted = false;  // set by the callback to stop the repair
};

// The settings of an open. The library uses the defaults.
struct Builder {
  uint32_t page_size = 4096;                // a power of two, at least 512
  std::optional<uint64_t> region_size;      // of a new file; a power of two; 4 GiB when absent
  uint64_t read_cache_bytes = 966'367'638;  // both budgets are ceilings, never preallocated
  uint64_t write_cache_bytes = 107'374'182;
  std::function<void(RepairProgress&)> on_repair;
  bool format_3 = false;  // of a new file

  // Opens the store, creating it when the file is missing or empty and repairing it after a crash.
  Result<Database, DatabaseError> create(const platform::Path& path) const;
  // The same on a backend, such as that of `FileBackend::create`.
  Result<Database, DatabaseError> create_with_backend(std::unique_ptr<StorageBackend> file) const;
};

}  // namespace zolt::store
