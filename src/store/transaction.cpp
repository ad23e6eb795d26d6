// The handles of transactions and tables.
#include "store/transaction.h"

#include "base/text.h"
#include "store/txn/writer.h"

namespace zolt::store {
namespace {

constexpr uint64_t MAX_VALUE_LENGTH = 0xC0000000;
constexpr uint64_t MAX_PAIR_LENGTH = 0xF0000000;

tl::unexpected<StorageError> wrong_type() {
  return tl::unexpected(StorageError(StorageError::Io, "not of the table's type"));
}

// Whether `key` can be compared with the keys of a tree.
bool is_searchable(const TreeShape& shape, Bytes key) {
  return shape.order == KeyOrder::Text || shape.is_key(key);
}

StorageResult<> check_lengths(uint64_t key, uint64_t value) {
  uint64_t length = key + value;
  if (value > MAX_VALUE_LENGTH || key > MAX_VALUE_LENGTH) {
    length = value > MAX_VALUE_LENGTH ? value : key;
  } else if (length <= MAX_PAIR_LENGTH) {
    return {};
  }
  return tl::unexpected(StorageError(StorageError::ValueTooLarge, std::to_string(length)));
}

}  // namespace

struct TableSnapshot {
  std::shared_ptr<const Snapshot> snapshot;
  TreeShape shape;
  Btree tree;
  uint64_t length;
};

Range::Range(std::shared_ptr<const TableSnapshot> table)
    : table_(std::move(table)), entries_(std::make_unique<BtreeRangeIter>(table_->tree.range())) {}
Range::Range(Range&& other) noexcept = default;
Range::~Range() = default;

StorageResult<std::optional<Entry>> Range::next() { return entries_->next(); }

StorageResult<OptionalValue> ReadOnlyTable::get(Bytes key) const {
  if (!is_searchable(table_->shape, key)) return wrong_type();
  return table_->tree.get(key);
}

StorageResult<Range> ReadOnlyTable::range() const {
  if (table_->shape.order == KeyOrder::Unknown && !table_->tree.empty()) return wrong_type();
  return Range(table_);
}

uint64_t ReadOnlyTable::len() const { return table_->length; }

Table::~Table() {
  if (writer_) table_->open_at.reset();
}

StorageResult<OptionalValue> Table::insert(Bytes key, Bytes value) {
  ZOLT_TRY(check_lengths(key.size(), value.size()));
  const TreeShape& shape = table_->tree.reader().shape;
  const bool holds_text = table_->stored.value.type.name == STR_CODEC.name;
  if (!shape.is_key(key) || (shape.value_width && value.size() != *shape.value_width) ||
      (holds_text && !is_valid_utf8(value))) {
    return wrong_type();
  }
  return writer_->change([&] { return table_->tree.insert(key, value); });
}

StorageResult<OptionalValue> Table::remove(Bytes key) {
  if (!is_searchable(table_->tree.reader().shape, key)) return wrong_type();
  return writer_->change([&] { return table_->tree.remove(key); });
}

Result<ReadOnlyTable, TableError> ReadTransaction::open_table(
    const TableDefinition& definition) const {
  TransactionalMemory& mem = snapshot_->store->mem;
  const TableTree tables{mem, snapshot_->slot.data_root, PageHint::Committed};
  ZOLT_ASSIGN(const auto stored, tables.get_table(definition));
  if (!stored) return tl::unexpected(table_does_not_exist(definition.name));
  const TreeShape shape = TreeShape::of(definition);
  ZOLT_ASSIGN(Btree tree, Btree::open({&mem, shape, PageHint::Committed}, stored->root));
  return ReadOnlyTable(std::make_shared<const TableSnapshot>(
      TableSnapshot{snapshot_, shape, std::move(tree), stored->root ? stored->root->length : 0}));
}

WriteTransaction::~WriteTransaction() {
  if (writer_) (void)writer_->abort();
}

Result<Table, TableError> WriteTransaction::open_table(const TableDefinition& definition,
                                                       SourceLocation location) {
  ZOLT_ASSIGN(StagedTable* const table, writer_->open_table(definition, location));
  return Table(writer_, *table);
}

Result<void, CommitError> WriteTransaction::commit(CommitSettings settings) {
  ZOLT_TRY(writer_->commit(settings));
  return {};
}

StorageResult<> WriteTransaction::abort() { return writer_->abort(); }

}  // namespace zolt::store
