// The store against LMDB and SQLite: a million rows of 16-byte keys and 150-byte values; the cost
// of an open, two commits and a close against the same file operations issued bare; and memory.
#include <filesystem>
#include <random>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <lmdb.h>
#include <sqlite3.h>

#include "platform/process.h"
#include "store/database.h"
#include "store/program_tables.h"
#include "support/allocations.h"
#include "support/goals.h"
#include "support/temporary_home.h"

namespace {

using namespace zolt;
using namespace zolt::bench;
using namespace zolt::store;

constexpr size_t ROWS = 1'000'000;
constexpr int BULK_ROUNDS = 3;
using Keys = std::span<const std::string>;
const std::string VALUE(150, 'v');

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Makes missing parents too, so `bulk/lmdb` also brings back the `bulk` folder that each bulk
// round deletes.
std::string folder(std::string_view name) {
  auto path = test::home() / name;
  std::filesystem::create_directories(platform::to_text(path));
  return platform::to_text(path);
}

// LMDB

MDB_val lmdb_bytes(const std::string& text) {
  // Points into `text` without copying, so `text` must outlive the call that uses the result. The
  // cast only fits LMDB's non-const field: `mdb_put`, as called here, reads the bytes and does not
  // change them.
  return {text.size(), const_cast<char*>(text.data())};
}

void check(int code) {
  if (code != 0) fail(mdb_strerror(code));
}

// `dbi` is usable only after `commit_rows`, which opens it, so reads must come after a first
// commit.
struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;

  explicit Lmdb(const std::string& path) {
    check(mdb_env_create(&env));
    // The map size caps the database: 2 GiB, where a million rows hold 166 MB of keys and values.
    check(mdb_env_set_mapsize(env, size_t{1} << 31));
    // No flags are set, so each commit is synced to disk before it returns.
    check(mdb_env_open(env, path.c_str(), 0, 0600));
  }
  ~Lmdb() { mdb_env_close(env); }

  // One transaction takes all the keys, as in the other two `commit_rows`, so the sync is paid
  // once a call. A key that exists is overwritten, which lets the one-row benchmark commit the
  // same key again and again.
  void commit_rows(Keys keys) {
    MDB_txn* transaction = nullptr;
    check(mdb_txn_begin(env, nullptr, 0, &transaction));
    check(mdb_dbi_open(transaction, nullptr, 0, &dbi));
    for (const auto& key : keys) {
      MDB_val name = lmdb_bytes(key);
      MDB_val value = lmdb_bytes(VALUE);
      check(mdb_put(transaction, dbi, &name, &value, 0));
    }
    check(mdb_txn_commit(transaction));
  }
};

// SQLite, with a clustered table and its default durability.

struct Sqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* scan = nullptr;

  explicit Sqlite(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) fail("sqlite3_open");
    run("PRAGMA cache_size = -1048576");  // 1 GiB, as the store's read cache
    run("CREATE TABLE IF NOT EXISTS pages (key BLOB PRIMARY KEY, value BLOB) WITHOUT ROWID");
    // The statements are compiled against the table, which must exist by now.
    prepare("INSERT OR REPLACE INTO pages VALUES (?, ?)", insert);
    prepare("SELECT value FROM pages WHERE key = ?", select);
    prepare("SELECT key, value FROM pages", scan);
  }
  ~Sqlite() {
    // `sqlite3_close` refuses to close while a statement is left, so these go first.
    for (sqlite3_stmt* statement : {insert, select, scan}) sqlite3_finalize(statement);
    sqlite3_close(db);
  }

  void run(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  }
  void prepare(const char* sql, sqlite3_stmt*& statement) {
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
      fail(sqlite3_errmsg(db));
    }
  }

  void commit_rows(Keys keys) {
    run("BEGIN");
    for (const auto& key : keys) {
      // SQLITE_STATIC makes SQLite keep the pointer instead of a copy, so the key must stay in
      // place until the step is done.
      sqlite3_bind_blob(insert, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
      sqlite3_bind_blob(insert, 2, VALUE.data(), static_cast<int>(VALUE.size()), SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) fail(sqlite3_errmsg(db));
      sqlite3_reset(insert);
    }
    run("COMMIT");
  }

  size_t get(const std::string& key) {
    sqlite3_bind_blob(select, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    if (sqlite3_step(select) != SQLITE_ROW) fail("no row");
    // The size and the blob belong to the current row, so both are read before the reset ends it.
    const auto size = static_cast<size_t>(sqlite3_column_bytes(select, 0));
    DoNotOptimize(sqlite3_column_blob(select, 0));
    sqlite3_reset(select);
    return size;
  }

  void scan_all() {
    while (sqlite3_step(scan) == SQLITE_ROW) {
      DoNotOptimize(sqlite3_column_blob(scan, 0));
      DoNotOptimize(sqlite3_column_blob(scan, 1));
    }
    sqlite3_reset(scan);
  }
};

// The store

void commit_rows(const Database& database, Keys keys) {
  auto transaction = database.begin_write().value();
  auto table = transaction.open_table(PAGES_TABLE).value();
  for (const auto& key : keys) table.insert(key, VALUE).value();
  if (!transaction.commit()) fail("the commit failed");
}

void scan_all(const ReadOnlyTable& table) {
  for (auto range = table.range().value(); range.next().value();) {
  }
}

// Times a bulk insert into fresh databases, `BULK_ROUNDS` times, and keeps the last ones.
struct BulkLoad {
  std::unique_ptr<Lmdb> lmdb;
  std::unique_ptr<Sqlite> sqlite;
  std::optional<Database> store;
  Timing against_lmdb;
  Timing against_sqlite;

  explicit BulkLoad(Keys keys) {
    for (int round = 0; round < BULK_ROUNDS; ++round) {
      // Closes the databases of the round before, whose files are deleted next; the first round
      // has none to close.
      lmdb.reset();
      sqlite.reset();
      store.reset();
      std::filesystem::remove_all(platform::to_text(test::home() / "bulk"));
      lmdb = std::make_unique<Lmdb>(folder("bulk/lmdb"));
      sqlite = std::make_unique<Sqlite>(folder("bulk/sqlite") + "/pages.db");
      store = Builder().create(test::home() / "bulk" / "store.db").value();
      const double lmdb_ns = time_ns(1, [&] { lmdb->commit_rows(keys); });
      const double sqlite_ns = time_ns(1, [&] { sqlite->commit_rows(keys); });
      const double ours = time_ns(1, [&] { commit_rows(*store, keys); });
      against_lmdb.floor = std::min(against_lmdb.floor, lmdb_ns);
      // Both goals use the same best time of the store: rounds of 900, 800 and 850 ms leave 800 in
      // each.
      against_lmdb.ours = against_sqlite.ours = std::min(against_lmdb.ours, ours);
      against_sqlite.floor = std::min(against_sqlite.floor, sqlite_ns);
    }
  }
};

void compare_reads(BulkLoad& load, Keys keys) {
  MDB_txn* reader = nullptr;
  MDB_cursor* cursor = nullptr;
  check(mdb_txn_begin(load.lmdb->env, nullptr, MDB_RDONLY, &reader));
  check(mdb_cursor_open(reader, load.lmdb->dbi, &cursor));
  const auto table = load.store->begin_read().value().open_table(PAGES_TABLE).value();
  MDB_val key{};
  MDB_val value{};

  const auto lmdb_scan = [&] {
    // MDB_FIRST puts the cursor back at the start in every round. A non-zero code, which is
    // MDB_NOTFOUND after the last row, stops the loop.
    for (auto step = MDB_FIRST; mdb_cursor_get(cursor, &key, &value, step) == 0;) step = MDB_NEXT;
  };
  const auto scan = [&] { scan_all(table); };
  report("store: full scan / LMDB", compare(1, lmdb_scan, scan, 3), 1.3);
  report("store: full scan / SQLite",
         compare(
             1, [&] { load.sqlite->scan_all(); }, scan, 3),
         1);
  auto range = table.range().value();
  // The warm-up call takes the first entry, so it is the second one that is counted.
  report_count("store: allocations per scanned entry",
               count_allocations([&] { DoNotOptimize(range.next().value()); }), 0);

  // The default seed makes every run draw the same sequence. The getters share it, so within a run
  // they get different keys, spread alike over all the rows.
  std::mt19937 random;
  const auto lmdb_get = [&] {
    key = lmdb_bytes(keys[random() % ROWS]);
    check(mdb_get(reader, load.lmdb->dbi, &key, &value));
  };
  const auto sqlite_get = [&] { DoNotOptimize(load.sqlite->get(keys[random() % ROWS])); };
  const auto get = [&] { DoNotOptimize(table.get(keys[random() % ROWS]).value()); };
  report("store: warm random get / LMDB", compare(100'000, lmdb_get, get, 5), 1.3);
  report("store: warm random get / SQLite", compare(100'000, sqlite_get, get, 5), 1);
  report_count("store: allocations per get", count_allocations(get), 0);
  mdb_cursor_close(cursor);
  // Ends the reader before the one-row commits in `main`: LMDB allows a thread one transaction at
  // a time, and an open reader would keep freed pages from being used again.
  mdb_txn_abort(reader);
}

// Open, two commits and close, against the same file operations.

struct Operation {
  enum Kind : uint8_t { Len, Read, SetLen, Sync, Write } kind;
  uint64_t offset = 0;  // or the length
  std::string bytes;    // written, or as many as read
};

// Passes every operation on, and notes it.
class RecordingBackend final : public StorageBackend {
 public:
  // The database that owns this backend adds to `log` until it is closed, so `log` must outlive
  // it.
  RecordingBackend(std::unique_ptr<StorageBackend> file, std::vector<Operation>& log)
      : file_(std::move(file)), log_(log) {}

  platform::OsResult<uint64_t> len() override {
    log_.push_back({Operation::Len});
    return file_->len();
  }
  platform::OsResult<> read(uint64_t offset, std::span<char> buffer) override {
    // Only the size matters here, as `replay` uses the string for its buffer: a read of 4,096
    // bytes is kept as 4,096 zeros.
    log_.push_back({Operation::Read, offset, std::string(buffer.size(), '\0')});
    return file_->read(offset, buffer);
  }
  platform::OsResult<> set_len(uint64_t length) override {
    log_.push_back({Operation::SetLen, length});
    return file_->set_len(length);
  }
  platform::OsResult<> sync_data() override {
    log_.push_back({Operation::Sync});
    return file_->sync_data();
  }
  platform::OsResult<> write(uint64_t offset, Bytes bytes) override {
    log_.push_back({Operation::Write, offset, std::string(bytes)});
    return file_->write(offset, bytes);
  }

 private:
  std::unique_ptr<StorageBackend> file_;
  std::vector<Operation>& log_;
};

// What `PushMessage` does to the project database.
void push_message(std::unique_ptr<StorageBackend> file, int round) {
  // `database` closes when the function returns, which puts the close inside the timing.
  const Database database = Builder().create_with_backend(std::move(file)).value();
  for (int commit = 0; commit < 2; ++commit) {
    auto transaction = database.begin_write().value();
    auto table = transaction.open_table(PAGES_TABLE).value();
    // Both commits of a round write the same key, and the keys repeat after 100 rounds, so these
    // calls add 100 rows at most.
    table.insert(fmt::format("page{}", round % 100), VALUE).value();
    if (!transaction.commit()) fail("the commit failed");
  }
}

std::unique_ptr<StorageBackend> open_backend(const platform::Path& path) {
  return FileBackend::create(platform::PositionalFile::open(path).value()).value();
}

template <class T>
void must(const platform::OsResult<T>& result) {
  if (!result) fail(result.error().message());
}

void replay(const platform::Path& path, std::vector<Operation>& log) {
  auto file = platform::PositionalFile::open(path).value();
  if (!file.try_lock().value()) fail("the file is locked");
  for (Operation& operation : log) {
    switch (operation.kind) {
      case Operation::Len: must(file.size()); break;
      // Reads into the noted string. That changes the log's bytes but not their number, so a
      // replay can be repeated.
      case Operation::Read: must(file.read_at(operation.offset, operation.bytes)); break;
      case Operation::SetLen: must(file.resize(operation.offset)); break;
      case Operation::Sync: must(file.sync()); break;
      case Operation::Write: must(file.write_at(operation.offset, operation.bytes)); break;
    }
  }
}

void compare_open_and_close() {
  const platform::Path path = test::home() / "project.db";
  {
    // This scope closes the new database before the recording opens its file, so the log shows the
    // opening of an existing database and none of the work of creating it.
    const Database database = Builder().create(path).value();
    auto transaction = database.begin_write().value();
    for (const auto& table : PROJECT_TABLES) transaction.open_table(table).value();
    if (!transaction.commit()) fail("the commit failed");
  }
  std::vector<Operation> log;
  push_message(std::make_unique<RecordingBackend>(open_backend(path), log), 0);
  // Round 0 was the recorded one. The 5 * 20 timed calls use rounds 1 to 100, whose keys are
  // `page1` to `page99` and then `page0`.
  int round = 1;
  report("store: open, two commits, close / its file operations bare",
         compare(
             20, [&] { replay(path, log); }, [&] { push_message(open_backend(path), round++); }, 5),
         1.5);
}

// Memory

double resident_mib() {
#if defined(__GLIBC__)
  // Gives freed heap pages back to the system, so that memory released by earlier work is not
  // counted as held.
  malloc_trim(0);
#endif
  return static_cast<double>(platform::memory_counters().value().working_set) / (1 << 20);
}

void measure_budget(Keys keys) {
  constexpr uint64_t READ_CACHE = 32 << 20;
  constexpr uint64_t WRITE_CACHE = 16 << 20;
  // The limit below is 32 + 16 + 8 = 56 MiB above this figure, and is checked while the database
  // and its table are still open.
  const double before = resident_mib();
  {
    const Database database =
        Builder{.read_cache_bytes = READ_CACHE, .write_cache_bytes = WRITE_CACHE}
            .create(test::home() / "budget.db")
            .value();
    for (size_t first = 0; first < ROWS / 4; first += ROWS / 16) {
      commit_rows(database, keys.subspan(first, ROWS / 16));
    }
    const auto table = database.begin_read().value().open_table(PAGES_TABLE).value();
    scan_all(table);
    std::mt19937 random;
    for (int get = 0; get < 100'000; ++get) {
      // Draws from the first quarter of the keys, the only ones written: four commits of 62,500
      // rows make 250,000.
      DoNotOptimize(table.get(keys[random() % (ROWS / 4)]).value());
    }
    // The caches may fill up, and the rest is small.
    report_count("store: MiB held for 250,000 rows with 48 MiB of caches", resident_mib() - before,
                 double(READ_CACHE + WRITE_CACHE) / (1 << 20) + 8);
  }
}

}  // namespace

int main() {
  const test::TemporaryHome home;
  std::vector<std::string> keys;
  // Padding with zeros to 16 bytes makes the byte order of the keys their numeric order, so the
  // bulk inserts are ascending. Row 42 is `0000000000000042`.
  for (size_t row = 0; row < ROWS; ++row) keys.push_back(fmt::format("{:016}", row));

  // First, while the process has not yet held more.
  measure_budget(keys);
  compare_open_and_close();
  {
    const double before = resident_mib();
    const Database database = Builder().create(test::home() / "small.db").value();
    // The second commit overwrites the rows of the first, so the store still holds 300.
    for (int commit = 0; commit < 2; ++commit) commit_rows(database, Keys(keys).first(300));
    scan_all(database.begin_read().value().open_table(PAGES_TABLE).value());
    report_count("store: MiB for a store of 300 rows", resident_mib() - before, 4);
  }

  {
    BulkLoad load(keys);
    report("store: bulk insert / LMDB", load.against_lmdb, 1.3);
    report("store: bulk insert / SQLite", load.against_sqlite, 1);
    compare_reads(load, keys);
    Lmdb& lmdb = *load.lmdb;
    const auto compare_commits = [&](size_t calls, Keys rows, int rounds) {
      return compare(
          calls, [&] { lmdb.commit_rows(rows); }, [&] { commit_rows(*load.store, rows); }, rounds);
    };
    // Each side commits the first key 100 times over, so little but the commit itself is measured.
    report("store: durable one-row commit / LMDB", compare_commits(20, Keys(keys).first(1), 5), 1);
  }
}
