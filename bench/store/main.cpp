// The store against LMDB: a million rows of 16-byte keys and 150-byte values.
#include <random>
#include <vector>

#include <lmdb.h>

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
using Keys = std::span<const std::string>;
const std::string VALUE(150, 'v');

MDB_val lmdb_bytes(const std::string& text) {
  return {text.size(), const_cast<char*>(text.data())};
}

void check(int code) {
  if (code != 0) throw std::runtime_error(mdb_strerror(code));
}

void commit_rows(MDB_env* env, MDB_dbi& table, Keys keys) {
  MDB_txn* transaction = nullptr;
  check(mdb_txn_begin(env, nullptr, 0, &transaction));
  check(mdb_dbi_open(transaction, nullptr, 0, &table));
  for (const auto& key : keys) {
    MDB_val name = lmdb_bytes(key);
    MDB_val value = lmdb_bytes(VALUE);
    check(mdb_put(transaction, table, &name, &value, 0));
  }
  check(mdb_txn_commit(transaction));
}

void commit_rows(const Database& database, Keys keys) {
  auto transaction = database.begin_write().value();
  auto table = transaction.open_table(PAGES_TABLE).value();
  for (const auto& key : keys) table.insert(key, VALUE).value();
  if (!transaction.commit()) throw std::runtime_error("the commit failed");
}

void compare_reads(MDB_env* env, MDB_dbi dbi, const Database& database, Keys keys) {
  MDB_txn* reader = nullptr;
  MDB_cursor* cursor = nullptr;
  check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &reader));
  check(mdb_cursor_open(reader, dbi, &cursor));
  const auto table = database.begin_read().value().open_table(PAGES_TABLE).value();
  MDB_val key{};
  MDB_val value{};

  const auto lmdb_scan = [&] {
    for (auto step = MDB_FIRST; mdb_cursor_get(cursor, &key, &value, step) == 0;) step = MDB_NEXT;
  };
  const auto scan = [&] {
    for (auto range = table.range().value(); range.next().value();) {
    }
  };
  report("store: full scan / LMDB", compare(1, lmdb_scan, scan, 3), 1.3);

  std::mt19937 random;
  const auto lmdb_get = [&] {
    key = lmdb_bytes(keys[random() % ROWS]);
    check(mdb_get(reader, dbi, &key, &value));
  };
  const auto get = [&] { DoNotOptimize(table.get(keys[random() % ROWS]).value()); };
  report("store: warm random get / LMDB", compare(100'000, lmdb_get, get, 3), 1.3);
  report_count("store: allocations per get", count_allocations(get), 0);
  mdb_cursor_close(cursor);
  mdb_txn_abort(reader);
}

}  // namespace

int main() {
  const test::TemporaryHome home;
  std::vector<std::string> keys;
  for (size_t row = 0; row < ROWS; ++row) keys.push_back(fmt::format("{:016}", row));

  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  check(mdb_env_create(&env));
  check(mdb_env_set_mapsize(env, size_t{1} << 31));
  check(mdb_env_open(env, platform::to_text(test::home()).c_str(), 0, 0600));
  const Database database = Builder().create(test::home() / "store.db").value();
  const auto compare_commits = [&](size_t calls, Keys rows, int rounds) {
    return compare(
        calls, [&] { commit_rows(env, dbi, rows); }, [&] { commit_rows(database, rows); }, rounds);
  };

  report("store: bulk insert / LMDB", compare_commits(1, keys, 1), 1.3);
  compare_reads(env, dbi, database, keys);
  report("store: durable one-row commit / LMDB", compare_commits(20, Keys(keys).first(1), 5), 1);
  mdb_env_close(env);
}
