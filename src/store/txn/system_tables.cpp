#include "store/txn/system_tables.h"

namespace zolt::store {
namespace {

StorageResult<> for_each_page_of(Bytes record, const PageAction& action) {
  const size_t count = record.size() >= 2 ? load<uint16_t>(record.data()) : 0;
  if (record.size() < 2 + 8 * count) return corrupted("Page list is shorter than its count");
  for (size_t index = 0; index < count; ++index) {
    ZOLT_TRY(action(PageNumber::from_le_bytes(&record[2 + 8 * index])));
  }
  return {};
}

bool is_savepoint_record(Bytes record) {
  const auto is_flag = [&](size_t at) { return record[at] == 0 || record[at] == 1; };
  if (record.size() < 50 || !is_flag(17)) return false;
  if (record[0] == FILE_FORMAT_VERSION3) return record.size() == 50;
  if (record[0] != FILE_FORMAT_VERSION2 || record.size() < 124) return false;
  const uint64_t regions = load<uint32_t>(&record[116]);
  return is_flag(50) && is_flag(83) &&
         record.size() == 124 + regions * load<uint32_t>(&record[120]);
}

}  // namespace

StorageError system_table_error(const TableError& error, Bytes context) {
  return error.storage_error().value_or(
      StorageError(StorageError::Corrupted, fmt::format("{}: {}", context, error)));
}

StorageResult<Root> system_table_root(TransactionalMemory& mem, const TableDefinition& table) {
  const auto stored = TableTree{mem, mem.current_slot().system_root}.get_table(table);
  if (!stored) return tl::unexpected(system_table_error(stored.error()));
  return *stored ? (*stored)->root : Root();
}

StorageResult<> PageListWriter::write_record(BtreeMut& tree, PageNumbers& pages) {
  const size_t kept = pages.size() - std::min(capacity, pages.size());
  std::string record;
  append(record, static_cast<uint16_t>(pages.size() - kept));
  for (const PageNumber page : std::span(pages).subspan(kept)) append(record, page.packed());
  record.resize(2 + 8 * capacity);
  pages.resize(kept);

  std::string key;
  append(key, transaction_id);
  append(key, pagination_id++);
  ZOLT_TRY(tree.insert(key, record));
  return {};
}

StorageResult<> PageListWriter::write_page_list(BtreeMut& tree, PageNumbers& pages) {
  while (!pages.empty()) ZOLT_TRY(write_record(tree, pages));
  return {};
}

StorageResult<> for_each_listed_page(TransactionalMemory& mem, const Root& root,
                                     const PageAction& action) {
  return for_each_entry({&mem, PAGE_LIST_SHAPE}, root,
                        [&](Entry entry) { return for_each_page_of(entry.value, action); });
}

StorageResult<PageNumbers> extract_below(BtreeMut& tree, TransactionId bound) {
  std::vector<std::string> keys;
  ZOLT_ASSIGN(const Btree view, Btree::open(tree.reader(), tree.root()));
  for (BtreeRangeIter entries = view.range();;) {
    ZOLT_ASSIGN(const auto entry, entries.next());
    if (!entry || load<TransactionId>(entry->key.data()) >= bound) break;
    keys.emplace_back(entry->key);
  }
  PageNumbers pages;
  for (const std::string& key : keys) {
    ZOLT_ASSIGN(const auto record, tree.remove(key));
    if (!record) return corrupted("Page list is out of order");
    ZOLT_TRY(for_each_page_of(record->value(), [&](PageNumber page) {
      pages.push_back(page);
      return StorageResult<>();
    }));
  }
  return pages;
}

StorageResult<std::vector<TransactionId>> read_persistent_savepoints(TransactionalMemory& mem) {
  // Nothing here makes savepoints, so the counter is only checked.
  ZOLT_ASSIGN(const Root counter, system_table_root(mem, NEXT_SAVEPOINT_ID));
  ZOLT_TRY(find_value({&mem, TreeShape::of(NEXT_SAVEPOINT_ID)}, counter, ""));

  std::vector<TransactionId> pinned;
  ZOLT_ASSIGN(const Root root, system_table_root(mem, PERSISTENT_SAVEPOINTS));
  const auto add = [&](Entry entry) -> StorageResult<> {
    if (!is_savepoint_record(entry.value)) return corrupted("Invalid savepoint record");
    pinned.push_back(load<TransactionId>(&entry.value[9]));
    return {};
  };
  ZOLT_TRY(for_each_entry({&mem, TreeShape::of(PERSISTENT_SAVEPOINTS)}, root, add));
  return pinned;
}

StorageResult<> check_page_lists_empty(TransactionalMemory& mem) {
  if (mem.format_3()) {
    const Root freed = mem.current_slot().freed_root;
    if (freed && freed->length != 0) return corrupted("A version 3 file has a freed tree");
    return {};
  }
  for (const auto& table :
       {DATA_PAGES_ALLOCATED, DATA_PAGES_UNREACHABLE, SYSTEM_PAGES_UNREACHABLE}) {
    ZOLT_ASSIGN(const Root root, system_table_root(mem, table));
    if (root) return corrupted("A version 2 file has records in {}", table.name);
  }
  return {};
}

}  // namespace zolt::store
