// The interface, the stored bytes, and what damaged files lead to.
#include "store/fixtures.h"
#include "store/page/buddy_allocator.h"
#include "store/page/header.h"
#include "store/txn/table_tree.h"
#include "support/temporary_home.h"

namespace zolt::store {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// Checks the store through its own interface and against the exact bytes it leaves in a file.
// These 300 rows of 50-byte values fill one closed image. The damage tests copy that image,
// overwrite a word or flip a bit at a chosen offset, and open the copy on a fresh Disk, so one
// case cannot affect the next. A damaged header has to stop the open, damaged allocator state has
// to be repaired, and damaged pages have to show up as errors on reading and writing.
const Rows ROWS = numbered_rows(300, std::string(50, 'v'));

std::string closed_file() {
  Disk disk;
  Database database = must(open(disk));
  must(write_rows(database, ROWS));
  close(database);
  return disk.bytes;
}

DatabaseHeader header_of(const std::string& file) {
  return must(DatabaseHeader::from_bytes(load<HeaderBytes>(file.data()))).first;
}

TEST(Database, HoldsItsFileUntilClosed) {
  const auto path = test::home() / "store.db";
  {
    Database database = must(Builder().create(path));
    must(write_rows(database, ROWS));
    EXPECT_EQ(error_of(Builder().create(path)), "Database already open. Cannot acquire lock.");
    close(database);
    EXPECT_EQ(error_of(database.begin_write()), "I/O error: the database is closed");
    EXPECT_EQ(error_of(database.close()), "no error");
  }
  // Aborting in the callback turns a needed repair into a failed open, so getting the rows back
  // shows that the close left nothing to repair.
  const Builder no_repair{.on_repair = [](RepairProgress& repair) { repair.aborted = true; }};
  EXPECT_EQ(rows_of(must(no_repair.create(path))), ROWS);

  const auto backend = must(FileBackend::create(*platform::PositionalFile::open(path)));
  // The read starts four bytes before the end and asks for eight. It has to fail as a whole rather
  // than fill half the buffer.
  std::array<char, 8> beyond_the_end{};
  EXPECT_FALSE(backend->read(*backend->len() - 4, beyond_the_end));
}

TEST(Database, ChecksTablesAndStoresTheirDefinitions) {
  Disk disk;
  const Database database = must(open(disk));
  auto transaction = must(database.begin_write());
  for (const auto& table : PROJECT_TABLES) must(transaction.open_table(table));
  auto pages = must(transaction.open_table(PAGES_TABLE));
  EXPECT_THAT(error_of(transaction.open_table(PAGES_TABLE)),
              StartsWith("Table 'pages' already opened at: "));
  EXPECT_EQ(error_of(transaction.open_table({"metadata"})),
            "metadata is of type Table<&str, &str>");
  EXPECT_FALSE(pages.insert("\xFF", "not UTF-8"));
  // Counting restarts here, so the expectations below see the commit alone and not the creation of
  // the file.
  disk.syncs = disk.header_writes = 0;
  must(transaction.commit());
  EXPECT_EQ(disk.syncs, 1);
  EXPECT_EQ(disk.header_writes, 1);
  EXPECT_FALSE(pages.insert("too", "late"));
  EXPECT_EQ(error_of(must(database.begin_read()).open_table(SESSION_USERS_TABLE)),
            "Table 'session_users' does not exist");

  using namespace std::string_literals;
  // The s suffix keeps the zero bytes inside the literal, which would otherwise end at the first
  // of them.
  EXPECT_THAT(disk.bytes,
              HasSubstr("\3" + std::string(51, '\0') + "\1\0\0\0\1\0\0\0\5\0\0\0\1&str\1&[u8]"s));
  EXPECT_EQ(header_of(disk.bytes).layout.full_region.header_pages, 130);
  EXPECT_EQ(header_of(disk.bytes).primary().transaction_id, 3);
  // 529,312 bytes fill 129 pages of 4096 and 928 bytes of one more, which agrees with the 130
  // header pages above.
  EXPECT_EQ(BuddyAllocator(1, 1 << 20).to_vec().size(), 529'312);
  EXPECT_EQ(RegionTracker(1000).to_vec().size(), 8 + 21 * 156);
  EXPECT_EQ(xxh3_checksum128(""), (Checksum{0x6001C324468D497F, 0x99AA06D3014798D8}));
}

TEST(Database, RefusesABadHeaderWithoutWriting) {
  const std::string good = closed_file();
  // Slots take 128 bytes each from offset 64 on, so slot 0 starts at 64 and slot 1 at 192.
  const size_t primary = 64 + 128 * header_of(good).primary_slot_index;
  const std::tuple<size_t, uint32_t, const char*> cases[] = {
      {0, 0, "I/O error: invalid data"},
      {12, 512, "DB corrupted: Page size"},
      {16, 129, "DB corrupted: Invalid regions"},
      {20, 0, "DB corrupted: Invalid regions"},
      {20, 1 << 21, "DB corrupted: Invalid regions"},
      {24, 1 << 21, "DB corrupted: Invalid layout"},
      {24, 1, "DB corrupted: File has"},
      {28, 0, "DB corrupted: Invalid layout"},
      {28, 1 << 21, "DB corrupted: Invalid layout"},
      {64, 1, "Manual upgrade required."},
      {primary + 8, 0xABCDE, "DB corrupted: Primary is corrupted despite 2-phase commit"},
  };
  for (const auto& [offset, word, text] : cases) {
    Disk disk(good);
    put(&disk.bytes[offset], word);
    EXPECT_THAT(error_of(open(disk)), StartsWith(text));
    // A refused open must leave the file as it was, with no change waiting and nothing synced.
    EXPECT_TRUE(disk.unsynced.empty() && disk.syncs == 0) << text;
  }
}

TEST(Database, RepairsALongFileAndDamagedAllocatorState) {
  const std::string good = closed_file();
  // The tail is one page of 4096 bytes and 904 more, so keeping it would break the check of the
  // size at the end.
  std::vector<std::string> files{good + std::string(5000, 'x')};
  for (const size_t offset : {4096, 4096 + 12, 4096 + 20, 4096 + 30'000, 4096 + 400'000}) {
    files.push_back(good);
    // Flipping a bit is sure to change the byte, whatever it held, which writing a fixed value
    // would not be.
    files.back()[offset] ^= 4;
  }
  for (const std::string& file : files) {
    Disk disk(file);
    const Database database = must(open(disk));
    must(write_rows(database, ROWS));
    must(database.check_integrity());
    EXPECT_EQ(rows_of(database), ROWS);
    EXPECT_EQ(disk.bytes.size() % 4096, 0);
  }
}

TEST(Database, DamagedPagesGiveCorrupted) {
  const std::string good = closed_file();
  const DatabaseHeader header = header_of(good);
  const RegionLayout& regions = header.layout.full_region;
  // The table tree is one leaf of one entry, and the table's root a branch.
  const size_t definition = regions.page_offset(header.primary().data_root->root.page) + 12 + 5;
  // The key "pages" takes five bytes after the first 12 of the leaf, so its value starts at 17,
  // and the page number of the root lies ten bytes into that value.
  const PageNumber root = PageNumber::from_le_bytes(&good[definition + 10]);
  const size_t branch = regions.page_offset(root);
  const size_t child = branch + BranchAccessor::child_offset(load<uint16_t>(&good[branch + 2]), 0);
  const size_t leaf = regions.page_offset(PageNumber::from_le_bytes(&good[child]));
  // Words are stored low byte first and the entry count sits two bytes into a page. 0xFFFF0002
  // therefore keeps the first byte at 2 and makes the count 65,535, while 1 in the leaf sets its
  // count to zero. Writing root.page_index makes the first child point back at the root. The
  // search for the key starts at the leaf, so it cannot hit an earlier copy.
  const std::pair<size_t, uint32_t> cases[] = {
      {definition, 9},
      {branch, 7},
      {branch, 0xFFFF0002},
      {child, 0xFFFFF},
      {child, root.page_index},
      {leaf, 1},
      {leaf, 0xFFFF0001},
      {leaf + 8, 1 << 30},
      {good.find("key00000", leaf), 0xFFFFFFFF},
  };
  for (const auto& [offset, word] : cases) {
    Disk disk(good);
    put(&disk.bytes[offset], word);
    const Database database = must(open(disk));
    EXPECT_THAT(error_of(read_rows(must(database.begin_read()))), StartsWith("DB corrupted: "));
    EXPECT_THAT(error_of(write_rows(database, ROWS)), StartsWith("DB corrupted: "));
  }
}

TEST(BuddyAllocator, RefusesBadPagesAndMergesInsideAnOddCapacity) {
  BuddyAllocator allocator(3, 3);
  EXPECT_TRUE(allocator.record_alloc(2, 0));
  EXPECT_FALSE(allocator.record_alloc(2, 0));
  EXPECT_FALSE(allocator.record_alloc(3, 0));
  EXPECT_FALSE(allocator.free(0, 0));
  // Page 2 is still allocated, so the allocator cannot shrink to two pages.
  EXPECT_FALSE(allocator.resize(2));
  // The partner of page 2 would be page 3, outside the capacity of three, so the freed page stays
  // a block of order 0.
  EXPECT_EQ(allocator.free(2, 0), 0);
  EXPECT_EQ(allocator.to_vec(), BuddyAllocator(3, 3).to_vec());
}

}  // namespace
}  // namespace zolt::store
