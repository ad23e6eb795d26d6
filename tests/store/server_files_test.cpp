// What the server's side of a file may hold, though the library never writes it: savepoints,
// multimap tables, saved allocator state and lists of freed pages.
#include "store/raw_store.h"

namespace zolt::store {
namespace {

using testing::StartsWith;

// Builds files that the library itself does not write, through RawStore, and then opens them with
// the ordinary database. The moment at which the bytes are copied decides what the file stands
// for: a copy made while the RawStore is alive is a file after a crash, and the image left after
// its destructor is a closed one. Tests run for both file formats and expect a repair, a refusal
// with a certain message, or a file that goes on working. These rows are the common starting
// content.
const Rows ROWS = numbered_rows(300, std::string(50, 'v'));

// The parameter chooses the format: true for version 3, false for version 2.
class ServerFiles : public testing::TestWithParam<bool> {
 protected:
  // A store holding `ROWS`, closed.
  Disk closed_store() {
    Disk disk;
    Database database = must(open(disk, builder_));
    must(write_rows(database, ROWS));
    close(database);
    return disk;
  }

  bool format_3() const { return GetParam(); }
  uint8_t version() const { return format_3() ? FILE_FORMAT_VERSION3 : FILE_FORMAT_VERSION2; }

  // Opens `image` as after a crash, and tells whether the open had to rebuild the allocators.
  Result<Database, DatabaseError> open_counting_repairs(Disk& image) {
    // The callback goes into a copy, so later opens with builder_ do not touch the flag.
    Builder counting = builder_;
    counting.on_repair = [&](RepairProgress&) { repaired_ = true; };
    // Cleared before the open, so the flag speaks of this open and not of an earlier one.
    repaired_ = false;
    return open(image, counting);
  }

  Builder builder_ = small_pages(GetParam());
  bool repaired_ = false;
};

INSTANTIATE_TEST_SUITE_P(Format3, ServerFiles, testing::Bool());

std::string u64(uint64_t value) {
  std::string bytes;
  append(bytes, value);
  return bytes;
}

// 32 bytes: eight for the page number, sixteen for the checksum and eight for the length.
std::string header_bytes(const BtreeHeader& header) {
  return u64(header.root.page.packed()) + u64(header.root.checksum.low) +
         u64(header.root.checksum.high) + u64(header.length);
}

// Byte 0 holds the version, bytes 1 to 8 the id 1, which is also the key it is stored under, and
// bytes 9 to 16 the pinned transaction. Byte 17 tells whether a root follows from byte 18. A root
// of 32 bytes ends at 50, the full length in version 3; in version 2 the other 74 bytes stay zero.
std::string savepoint_record(uint8_t version, TransactionId pinned, const Root& user_root) {
  std::string record(version == FILE_FORMAT_VERSION3 ? 50 : 124, '\0');
  record[0] = static_cast<char>(version);
  put<uint64_t>(&record[1], 1);
  put(&record[9], pinned);
  put_root(record[17], &record[18], user_root);
  return record;
}

// Reads the table as it was under the given root, not under the current one, so it works only
// while the pages of that old state are intact.
Rows rows_at(TransactionalMemory& mem, const Root& user_root) {
  const auto table = must(TableTree{mem, user_root, PageHint::Committed}.get_table(PAGES_TABLE));
  Rows rows;
  must(for_each_entry({&mem, TreeShape::of(PAGES_TABLE)}, table.value().root, [&](Entry entry) {
    rows.emplace(entry.key, entry.value);
    return StorageResult<>();
  }));
  return rows;
}

TEST_P(ServerFiles, ASavepointKeepsItsStateWhole) {
  Disk disk = closed_store();
  CommitSlot pinned;
  {
    RawStore raw(disk);
    // Taken before the commit below, so the savepoint pins a state that is already superseded once
    // the record is in the file.
    pinned = raw.slot();
    must(raw.table(raw.system(), PERSISTENT_SAVEPOINTS)
             .insert(u64(1), savepoint_record(version(), pinned.transaction_id, pinned.data_root)));
    // Id 1 is used by the record above, so the next one is 2.
    must(raw.table(raw.system(), NEXT_SAVEPOINT_ID).insert("", u64(2)));
    raw.commit();
  }
  {
    const Database database = must(open(disk, builder_));
    // Row counts fall from 300 to 90 while the values change every round, so the old pages are
    // replaced again and again. The 3000-byte value needs more than one 512-byte page. A pinned
    // page that was freed by mistake would soon be overwritten.
    for (int round = 0; round < 8; ++round) {
      Rows rows = numbered_rows(300 - round * 30, std::to_string(round));
      rows.emplace("new" + std::to_string(round), std::string(3000, 'n'));
      must(write_rows(database, rows));
      must(database.check_integrity());
    }
  }
  // The database above has to be gone first, which is what its block is for.
  RawStore raw(disk);
  EXPECT_EQ(rows_at(raw.mem(), pinned.data_root), ROWS);
}

TEST_P(ServerFiles, ADamagedSavepointRecordIsRefused) {
  const Disk start = closed_store();
  const auto record = [&](size_t offset, char byte, size_t length) {
    std::string bytes = savepoint_record(version(), 1, std::nullopt);
    bytes.resize(length, '\0');
    // Offset 99 stands for no damage but the length. It lies outside a record of 49 or 51 bytes,
    // and in one of 123 or 125 it writes a zero over a zero.
    if (offset < bytes.size()) bytes[offset] = byte;
    return bytes;
  };
  const size_t length = format_3() ? 50 : 124;
  // In turn: two wrong versions, a root flag that is neither 0 nor 1, and a record one byte too
  // long and one too short.
  for (const std::string& damaged :
       {record(0, 4, length), record(0, 1, length), record(17, 2, length),
        record(99, 0, length + 1), record(99, 0, length - 1)}) {
    Disk disk = start;
    {
      RawStore raw(disk);
      must(raw.table(raw.system(), PERSISTENT_SAVEPOINTS).insert(u64(1), damaged));
      raw.commit();
    }
    EXPECT_EQ(error_of(open(disk, builder_)), "DB corrupted: Invalid savepoint record");
  }
}

TEST_P(ServerFiles, RepairKeepsThePagesOfMultimapSubtrees) {
  Disk disk = closed_store();
  std::string crashed;
  const TableDefinition events{"events", STR_CODEC, STR_CODEC};
  // Byte 3 marks a value that holds the header of a subtree. With 7 in its place the open has to
  // fail.
  for (const char kind : {'\3', '\7'}) {
    Disk image = disk;
    {
      RawStore raw(image);
      StagedTable& table = *must(raw.user().get_or_create_table(events));
      // The table is created as an ordinary one, so its kind is changed by hand before the commit
      // writes the definition.
      table.stored.kind = TableType::Multimap;
      PageNumbers unused;
      for (int key = 0; key < 3; ++key) {
        // Members are keys with values of width zero. The 200 keys of 12 bytes come to 2400 bytes,
        // so each subtree spreads over several 512-byte pages that can be reached only through the
        // outer table.
        BtreeMut members(raw.mem(), {std::nullopt, 0, KeyOrder::Text}, std::nullopt, unused);
        for (int member = 0; member < 200; ++member) {
          must(members.insert(fmt::format("member{}.{:04}", key, member), ""));
        }
        // Finalizing gives the header with its checksums, so it has to come before the header is
        // copied into the outer table.
        const BtreeHeader subtree = *must(members.finalize_dirty_checksums());
        must(table.tree.insert(std::to_string(key), kind + header_bytes(subtree)));
      }
      must(table.tree.insert("inline", "\1two members"));
      raw.commit();
      // Copied before the RawStore closes the file, so the open below sees a crash.
      crashed = image.bytes;
    }
    Disk after_crash(crashed);
    if (kind != '\3') {
      EXPECT_EQ(error_of(open(after_crash, builder_)),
                "DB corrupted: Primary is corrupted despite 2-phase commit");
      continue;
    }
    const Database database = must(open_counting_repairs(after_crash));
    EXPECT_TRUE(repaired_);
    // Pages that the repair missed would be handed out again, and the check finds them twice.
    must(write_rows(database, numbered_rows(2000, std::string(300, 'w'))));
    must(database.check_integrity());
    auto transaction = must(database.begin_write());
    EXPECT_EQ(error_of(transaction.open_table(events)), "events is a multimap table");
  }
}

TEST_P(ServerFiles, MalformedSavedAllocatorStateLeadsToARepair) {
  Disk disk;
  std::string saved;
  {
    const Database database = must(open(disk, builder_));
    // The quick_repair setting makes the commit save the allocator state, which the cases below
    // then damage.
    must(write_rows(database, ROWS, {.quick_repair = true}));
    saved = disk.bytes;
  }
  // Five bytes: a tag and a region number. Tag 0 is the state of a region, 1 the tracker and 2 the
  // transaction the state belongs to.
  const auto key = [](uint8_t tag, uint32_t region = 0) {
    std::string bytes(1, static_cast<char>(tag));
    append(bytes, region);
    return bytes;
  };
  using Change = std::function<void(BtreeMut&, std::string&)>;
  // A region of 256 KiB has 512 pages of 512 bytes, so 513 is one too many and an allocator for
  // 1024 is twice the size.
  const std::pair<const char*, Change> cases[] = {
      {"a region cut short", [](BtreeMut&, std::string& region) { region.pop_back(); }},
      {"a region too long", [](BtreeMut&, std::string& region) { put<uint32_t>(&region[4], 513); }},
      {"a region of another size",
       [](BtreeMut&, std::string& region) { region = BuddyAllocator(1, 1024).to_vec(); }},
      {"a region too many",
       [&](BtreeMut& state, std::string& region) { must(state.insert(key(0, 9), region)); }},
      {"no tracker", [&](BtreeMut& state, std::string&) { must(state.remove(key(1))); }},
  };
  for (const auto& [name, change] : cases) {
    Disk image(saved);
    std::string crashed;
    {
      RawStore raw(image);
      BtreeMut& state = raw.table(raw.system(), ALLOCATOR_STATE);
      // A copy, because the cases change the tree that the value was read from.
      std::string region(must(find_value(state.reader(), state.root(), key(0)))->value());
      change(state, region);
      must(state.insert(key(0), region));
      // The commit below gets the next transaction id, so the state is marked as current. Without
      // this it would be out of date, and the repair would prove nothing about the damage.
      must(state.insert(key(2), u64(raw.slot().transaction_id + 1)));
      raw.commit();
      crashed = image.bytes;
    }
    Disk after_crash(crashed);
    const Database database = must(open_counting_repairs(after_crash));
    EXPECT_TRUE(repaired_) << name;
    EXPECT_EQ(rows_of(database), ROWS);
    must(write_rows(database, numbered_rows(1000, "more")));
    must(database.check_integrity());
  }
}

TEST_P(ServerFiles, SavingTheAllocatorStateSurvivesGrowingMeanwhile) {
  // Each commit saves the state, and the file grows under some of those saves, which must then
  // start again: every state that an open finds has to be exact. A reader keeps every page that
  // the commits free, so that the file grows wherever its free pages run out.
  Disk disk;
  // 64 pages to a region, so that a few rows are enough to need another one.
  builder_.region_size = 32 << 10;
  const Database database = must(open(disk, builder_));
  const ReadTransaction reader = must(database.begin_read());
  uint64_t regions = 0;
  size_t growths = 0;
  for (int row = 0; row < 80; ++row) {
    must(write_rows(database, {{fmt::format("row{:04}", row), std::string(400, 'g')}},
                    {.quick_repair = true}));
    const uint64_t now = DatabaseHeader::from_bytes(load<HeaderBytes>(disk.bytes.data()))
                             .value()
                             .first.layout.num_regions();
    if (now <= regions) {
      regions = now;  // a new store starts larger than it needs
      continue;
    }
    regions = now;
    ++growths;
    // Copied while the database is open, so this is a crash right after a commit during which the
    // file grew.
    Disk after_crash(disk.bytes);
    const Database reopened = must(open_counting_repairs(after_crash));
    EXPECT_FALSE(repaired_);
    must(reopened.check_integrity());
  }
  // Guards the test itself: with few growths the case it is about would hardly have been tried.
  EXPECT_GE(growths, 10);
}

TEST_P(ServerFiles, FreedListsAreChecked) {
  const Disk start = closed_store();
  PageNumber in_use;
  PageNumber free;
  {
    Disk disk = start;
    RawStore raw(disk);
    // The images below are copies of the same start, so the page numbers found here hold for them
    // too.
    in_use = must(raw.user().get_or_create_table(PAGES_TABLE))->stored.root->root.page;
    free = {0, 400, 0};
    ASSERT_FALSE(raw.mem().allocators().is_allocated(free));
  }
  struct Case {
    const char* name;
    PageNumbers listed;
    bool found_by_repair;
    bool found_by_commit;  // of a file that was closed, and so needs no repair
  };
  // A repair builds the allocation from what the file refers to, so a free page listed once looks
  // normal to it, but a page met twice does not. A commit frees the listed pages against the saved
  // allocation. It therefore notices a page that is not allocated, and misses one that is still in
  // use.
  const Case cases[] = {
      {"outside the file", {{4000, 1, 0}}, true, true},
      {"not allocated", {free}, false, true},
      {"listed twice", {free, free}, true, true},
      {"in use", {in_use}, true, false},
  };
  for (const auto& [name, listed, found_by_repair, found_by_commit] : cases) {
    Disk image = start;
    std::string crashed;
    {
      RawStore raw(image);
      PageNumbers pages = listed;
      if (format_3()) {
        BtreeMut& table = raw.table(raw.system(), DATA_PAGES_UNREACHABLE);
        // The same transaction id that commit gives to its own record of these pages.
        must(PageListWriter{raw.slot().transaction_id, 400}.write_record(table, pages));
      }
      raw.commit(true, pages);
      // From here on there are two files: this copy is the crash, and image becomes the closed
      // file when the RawStore goes.
      crashed = image.bytes;
    }
    Disk after_crash(crashed);
    auto repaired = open(after_crash, builder_);
    if (found_by_repair) {
      EXPECT_THAT(error_of(repaired), StartsWith("DB corrupted: ")) << name;
    } else {
      must(write_rows(must(std::move(repaired)), ROWS));
    }
    // A closed file of version 3 carries no allocator state, so it is repaired too.
    if (format_3() || !found_by_commit) continue;
    const Database database = must(open(image, builder_));
    EXPECT_THAT(error_of(write_rows(database, ROWS)), StartsWith("DB corrupted: ")) << name;
    // After the failed write the database refuses further transactions, even though it could still
    // be opened.
    EXPECT_THAT(error_of(database.begin_write()), StartsWith("Previous I/O error")) << name;
  }
}

}  // namespace
}  // namespace zolt::store
