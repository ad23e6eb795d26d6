// Whole-store properties: agreement with a model, and survival of power loss and failing disks.
#include <deque>
#include <thread>

#include "store/fixtures.h"

namespace zolt::store {
namespace {

// Runs random changes against the store and a std::map side by side, on disks that lose power,
// fail one operation or behave. change_rows keeps both in step, and run_sessions records the last
// commit that succeeded and the one under way. expect_whole then opens an image of the disk and
// accepts exactly one of these two states. The random generator has a fixed seed, so the
// single-threaded runs can be repeated. Tests run with both file formats.
class Workload : public testing::TestWithParam<bool> {
 protected:
  size_t below(size_t limit) { return random_() % limit; }

  // Changes `table` and `model` alike, and checks what each change gives back.
  StorageResult<> change_rows(Table& table, Rows& model, size_t count, size_t percent_inserts) {
    while (count-- > 0) {
      const size_t number = below(1500);
      // Number 12 gives "12kkk". Multiples of 97 get 600 letters, which makes a key longer than a
      // 512-byte page.
      std::string key =
          std::to_string(number) + std::string(number % 97 == 0 ? 600 : number % 9, 'k');
      const bool inserts = below(100) < percent_inserts;
      // Three removals in four move on to the next key that exists, if there is one. The others
      // keep the random key, so removing a missing key is tried as well.
      if (const auto next = model.lower_bound(key); !inserts && next != model.end() && below(4)) {
        key = next->first;
      }
      const std::string value(below(40) == 0 ? below(5000) : below(70),
                              static_cast<char>(random_()));
      ZOLT_ASSIGN(const auto previous, inserts ? table.insert(key, value) : table.remove(key));
      // Extracting also takes the old entry out of the model. Otherwise the emplace below would
      // leave the old value in place.
      const auto expected = model.extract(key);
      EXPECT_EQ(previous.has_value(), !expected.empty());
      EXPECT_TRUE(!previous || !expected || previous->value() == expected.mapped());
      if (inserts) model.emplace(key, value);
    }
    return {};
  }

  // Opens, commits and closes until the first failure. `in_flight_` is ahead of `acknowledged_`
  // during a commit.
  void run_sessions(Disk& disk) {
    for (size_t session = 0; session < 3; ++session) {
      // If the open fails, the steps are skipped and the next session tries again.
      const auto database = open(disk, builder_);
      for (size_t step = 0; database && step < 4; ++step) {
        auto transaction = database->begin_write();
        if (!transaction) return;
        auto table = transaction->open_table(PAGES_TABLE);
        Rows next = acknowledged_;
        // A return here drops the transaction without a commit, so the two recorded states stay as
        // they were.
        if (!table || !change_rows(*table, next, 12, session == 2 ? 20 : 90)) return;
        if (session == 1 && step < 2) {  // makes the file grow, and then shrink
          next["large"] = std::string(step == 0 ? 100'000 : 1, 'x');
          if (!table->insert("large", next["large"])) return;
        }
        // Set before the commit starts, because a power loss inside it may leave either state.
        in_flight_ = next;
        // Step 1 commits in two phases, step 2 saves the allocator state, and steps 0 and 3 use
        // neither.
        if (!transaction->commit({.two_phase_commit = step == 1, .quick_repair = step == 2})) {
          EXPECT_THAT(error_of(database->begin_write()), testing::StartsWith("Previous I/O error"));
          return;
        }
        acknowledged_ = next;
      }
    }
  }

  // A closed, empty store that has shrunk as far as it will.
  std::string empty_store() {
    Disk disk;
    {
      Database database = must(open(disk, builder_));
      for (int commit = 0; commit < 12; ++commit) must(write_rows(database, {}));
      close(database);
    }
    return disk.bytes;
  }

  void expect_whole(std::string image) {
    Disk disk(std::move(image));
    const Database database = must(open(disk, builder_));
    const Rows rows = rows_of(database);
    EXPECT_TRUE(rows == acknowledged_ || rows == in_flight_);
    // Being readable is not enough: the store must also take another commit and pass its own
    // check.
    must(write_rows(database, {{"after", "crash"}}));
    must(database.check_integrity());
  }

  std::mt19937 random_{7};
  Builder builder_ = small_pages(GetParam());
  Rows acknowledged_;
  Rows in_flight_;
};

INSTANTIATE_TEST_SUITE_P(Format3, Workload, testing::Bool());

TEST_P(Workload, AgreesWithAMapAndLeaksNoPage) {
  Disk disk;
  Rows model;
  for (size_t session = 0; session < 12; ++session) {
    const bool tiny_caches = session % 2 == 1;
    // Odd sessions run with caches of a few pages, even ones with room for everything.
    builder_.read_cache_bytes = tiny_caches ? 20'000 : 1 << 30;
    builder_.write_cache_bytes = tiny_caches ? 4'000 : 1 << 30;
    Database database = must(open(disk, builder_));
    // A reader is kept with the model of its moment and must still show those rows after later
    // commits.
    std::deque<std::pair<ReadTransaction, Rows>> readers;
    for (size_t step = 0; step < 30; ++step) {
      auto transaction = must(database.begin_write());
      auto table = must(transaction.open_table(PAGES_TABLE));
      Rows next = model;
      must(change_rows(table, next, below(300), session % 3 == 2 ? 10 : 75));
      // An aborted transaction leaves the model alone, so the comparison below fails if any of its
      // changes stay.
      if (below(6) == 0) {
        must(transaction.abort());
      } else {
        must(transaction.commit({below(4) == 0 ? Durability::None : Durability::Immediate,
                                 below(5) == 0, below(5) == 0}));
        model = next;
      }
      must(database.check_integrity());
      ASSERT_TRUE(rows_of(database) == model);
      if (below(3) == 0) readers.emplace_back(must(database.begin_read()), model);
      while (!readers.empty() && below(4) == 0) {
        ASSERT_TRUE(must(read_rows(readers.front().first)) == readers.front().second);
        readers.pop_front();
      }
    }
    const auto table = must(must(database.begin_read()).open_table(PAGES_TABLE));
    EXPECT_EQ(table.len(), model.size());
    for (const auto& [key, value] : model) {
      ASSERT_EQ(must(table.get(key))->value(), value);
      // Keys consist of digits and the letter k, so one that ends in an exclamation mark cannot
      // exist.
      ASSERT_FALSE(must(table.get(key + "!")));
    }
    // The readers that are still live close the file as they go.
    close(database);
  }
}

TEST_P(Workload, PowerLossAtAnyOperationLeavesAWholeCommit) {
  Disk disk(empty_store());
  // A generator of its own, so drawing the images does not change the sequence of rows.
  std::mt19937 chance(11);
  size_t cuts = 0;
  // Called before each possible operation. The images are opened on new disks that have no hook,
  // so the checks do not set off further cuts.
  disk.allow = [&] {
    for (int variant = 0; variant < 3; ++variant) expect_whole(disk.after_power_loss(chance));
    ++cuts;
    return true;
  };
  run_sessions(disk);
  EXPECT_GT(cuts, 200);
}

TEST_P(Workload, AnyOneFailedOperationLeavesAWholeCommit) {
  const std::string start = empty_store();
  builder_.write_cache_bytes = 4'000;
  // Each pass fails one operation, counted from zero. If pass 5 reaches its failure, count becomes
  // 7 and pass 6 follows; if the run ends sooner, count is at most failing and the loop stops.
  for (size_t failing = 0, count = 1; failing < count; ++failing) {
    Disk disk(start);
    count = 0;
    disk.allow = [&] { return count++ != failing; };
    // The same seed and empty models make each pass repeat the same operations up to the failure,
    // so no position is skipped.
    random_.seed(7);
    acknowledged_ = in_flight_ = {};
    run_sessions(disk);
    expect_whole(disk.bytes);
    if (count > failing) count = failing + 2;  // the failure was reached, so there may be more
  }
}

TEST_P(Workload, FileGrowsByRegionsAndShrinksAgain) {
  Disk disk;
  const Database database = must(open(disk, builder_));
  // Saving the allocator state adds regions too when the file is full.
  for (int round = 1; round <= 40; ++round) {
    must(write_rows(database, numbered_rows(round * 100, std::string(400, 'v')),
                    {.quick_repair = true}));
    Disk crashed(disk.bytes);
    // A repair would be aborted and the open would fail, so the saved state has to be good enough
    // in each round.
    builder_.on_repair = [](RepairProgress& progress) { progress.aborted = true; };
    must(must(open(crashed, builder_)).check_integrity());
  }
  const size_t full = disk.bytes.size();
  auto transaction = must(database.begin_write());
  auto table = must(transaction.open_table(PAGES_TABLE));
  // The rows come from a separate read transaction as a copy, so removing them from the table does
  // not disturb the loop.
  for (const auto& row : rows_of(database)) must(table.remove(row.first));
  must(transaction.commit());
  // Pages move to the front only when they are rewritten, the table trees' included.
  for (int commit = 0; commit < 40; ++commit) {
    must(write_rows(database, {{"key", ""}}, {.quick_repair = true}));
  }
  EXPECT_LT(disk.bytes.size(), full / 2);
  must(database.check_integrity());
}

TEST_P(Workload, ReadersSeeWholeCommitsBesideTwoWriters) {
  Disk disk;
  builder_.read_cache_bytes = 10'000;
  const Database database = must(open(disk, builder_));
  must(write_rows(database, numbered_rows(100, "start")));
  std::vector<std::jthread> threads;
  // Threads 0 and 1 write and read, threads 2 and 3 only read.
  for (int thread = 0; thread < 4; ++thread) {
    threads.emplace_back([&, thread] {
      for (int round = 0; round < 200; ++round) {
        if (thread < 2) must(write_rows(database, numbered_rows(100, std::to_string(round))));
        const Rows rows = rows_of(database);
        // A commit gives all 100 rows the same value, so a mixture of two commits would differ
        // from the value of the first row. The commit before the threads start makes sure there is
        // a first row.
        ASSERT_TRUE(rows == numbered_rows(100, rows.begin()->second));
      }
    });
  }
  // Destroying the threads joins them, so the check runs after the last write.
  threads.clear();
  must(database.check_integrity());
}

}  // namespace
}  // namespace zolt::store
