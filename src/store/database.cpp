/*
 * Opens a store, hands out its transactions and closes it. Opening wraps the file in a backend,
 * checks the settings, repairs the store when it needs it, and only then reads the savepoints. The
 * database and its readers share one `OpenStore`, so a reader may outlive a close and be the one
 * that lets the file go.
 */
#include "store/database.h"

#include "store/txn/allocator_state.h"
#include "store/txn/repair.h"
#include "store/txn/writer.h"

namespace zolt::store {
namespace {

constexpr uint64_t DEFAULT_REGION_SIZE = uint64_t{1} << 32;

StorageResult<> start_up(OpenStore& store) {
  ZOLT_TRY(store.mem.begin_writable());
  ZOLT_ASSIGN(const auto savepoints, read_persistent_savepoints(store.mem));
  store.tracker.start(store.mem.current_slot().transaction_id, savepoints);
  return check_page_lists_empty(store.mem);
}

}  // namespace

Result<Database, DatabaseError> Builder::create(const platform::Path& path) const {
  ZOLT_ASSIGN(auto file, platform::PositionalFile::open(path).map_error(StorageError::io));
  ZOLT_ASSIGN(auto backend, FileBackend::create(std::move(file)));
  return create_with_backend(std::move(backend));
}

Result<Database, DatabaseError> Builder::create_with_backend(
    std::unique_ptr<StorageBackend> file) const {
  const NewFileOptions options{page_size, region_size.value_or(DEFAULT_REGION_SIZE),
                               format_3 ? FILE_FORMAT_VERSION3 : FILE_FORMAT_VERSION2};
  // `has_single_bit` is false for zero, so a zero size is refused too, as is a region of 2048
  // bytes with pages of 4096.
  if (!std::has_single_bit(page_size) || page_size < DB_HEADER_SIZE ||
      !std::has_single_bit(options.region_size) || options.region_size < page_size) {
    return tl::unexpected(StorageError::io(std::make_error_code(std::errc::invalid_argument)));
  }
  auto store = std::make_shared<OpenStore>(std::move(file), read_cache_bytes, write_cache_bytes);
  ZOLT_TRY(store->mem.open(options));
  if (store->mem.needs_repair()) ZOLT_TRY(recover(store->mem, on_repair));
  ZOLT_TRY(start_up(*store));
  return Database(std::move(store));
}

StorageResult<> Database::close() {
  if (!store_) return {};
  // Ended whatever happens: its last holder closes the file as it goes.
  const std::shared_ptr<OpenStore> store = std::move(store_);
  {
    Writer writer(store);
    // Asked with the writer held, so that no other commit comes between the answer and the commit
    // below.
    ZOLT_ASSIGN(const bool current, is_valid_allocator_state(store->mem));
    if (!current) ZOLT_TRY(writer.commit({.quick_repair = true}));
  }
  // Set before the holders are counted: a reader that leaves in between then finds the flag. An
  // error above returns before this.
  store->closing = true;
  if (store.use_count() > 1) return {};
  return store->mem.close();
}

StorageResult<> Database::check_open() const {
  if (store_) return {};
  return tl::unexpected(StorageError(StorageError::Io, "the database is closed"));
}

Result<WriteTransaction, TransactionError> Database::begin_write() const {
  ZOLT_TRY(check_open());
  ZOLT_TRY(store_->mem.check_usable());
  auto writer = std::make_shared<Writer>(store_);
  ZOLT_TRY(store_->mem.check_usable());  // the writer that was waited for may have failed
  return WriteTransaction(std::move(writer));
}

Result<ReadTransaction, TransactionError> Database::begin_read() const {
  ZOLT_TRY(check_open());
  auto snapshot = std::make_shared<const Snapshot>(store_);
  // Only the outcome is used: a tree that fails to open is reported here, before there is a
  // transaction.
  ZOLT_TRY(
      Btree::open({&store_->mem, TABLE_TREE_SHAPE, PageHint::Committed}, snapshot->slot.data_root));
  return ReadTransaction(std::move(snapshot));
}

StorageResult<> Database::check_integrity() const {
  ZOLT_TRY(check_open());
  const Writer only_writer(store_);
  // Qualified, since the plain name would find this member, which takes no argument.
  return store::check_integrity(store_->mem);
}

}  // namespace zolt::store
