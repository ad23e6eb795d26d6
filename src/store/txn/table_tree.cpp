/*
 * Encodes and decodes the record that a table tree keeps for each table, and builds the lookups,
 * the page walks and the writer's staged updates on it. In a write transaction an opened table's
 * own tree changes first, and its record in the table tree stays behind until a flush writes the
 * new root. The opened tables and the table tree put the pages they drop into one shared list. So
 * tables are opened and changed, then flushed, and only then is the table tree's own root
 * finalized.
 */
#include "store/txn/table_tree.h"

#include "base/text.h"

namespace zolt::store {
namespace {

// Offsets in a definition record.
constexpr size_t LENGTH = 1;
constexpr size_t ROOT = 9;
// A width takes five bytes, a presence flag and a u32, so the key's fills 42 to 46 and the value's
// begins at 47.
constexpr size_t KEY_WIDTH = 42;
constexpr size_t VALUE_WIDTH = 47;
constexpr size_t KEY_ALIGNMENT = 52;
constexpr size_t VALUE_ALIGNMENT = 56;
constexpr size_t KEY_NAME_LENGTH = 60;
// Both type names lie end to end from here. Only the key's length is stored; the value's name is
// whatever follows it.
constexpr size_t NAMES = 64;

using Side = InternalTableDefinition::Side;

// The first byte of `name` is the classification and the rest is the type's name. An empty name
// fails the first test, so `name[0]` below has a byte to read.
StorageResult<Side> load_side(Bytes name, const char* width, const char* alignment) {
  if (!(name.starts_with('\1') || name.starts_with('\2')) || !is_valid_utf8(name)) {
    return corrupted("Invalid type name in a table definition");
  }
  return Side{{static_cast<TypeClassification>(name[0]), std::string(name.substr(1))},
              width[0] != 0 ? FixedWidth(load<uint32_t>(width + 1)) : std::nullopt,
              load<uint32_t>(alignment)};
}

// The numbers go into the fixed part, but the name is appended, so the key's side must be written
// before the value's.
void append_side(std::string& record, const Side& side, size_t width, size_t alignment) {
  record[width] = side.width ? 1 : 0;
  put(&record[width + 1], side.width.value_or(0));
  put(&record[alignment], side.alignment);
  append(record, side.type.classification);
  record += side.type.name;
}

}  // namespace

InternalTableDefinition InternalTableDefinition::of(const TableDefinition& table,
                                                    const Root& root) {
  return {.root = root,
          .key = {table.key.type_name(), table.key.width},
          .value = {table.value.type_name(), table.value.width}};
}

StorageResult<InternalTableDefinition> InternalTableDefinition::from_bytes(Bytes record) {
  // The fixed part alone, 64 bytes, is refused too, since the names need at least their
  // classification bytes.
  if (record.size() <= NAMES) return corrupted("Table definition is too short");
  InternalTableDefinition table{load<TableType>(record.data()),
                                load_root(record[ROOT], &record[ROOT + 1])};
  const Bytes names = record.substr(NAMES);
  const auto key_length = load<uint32_t>(&record[KEY_NAME_LENGTH]);
  // Tested before the split, because `substr` throws when it starts past the end. A key length
  // equal to all of `names` passes here but leaves the value an empty name, which `load_side`
  // refuses.
  if ((table.kind != TableType::Normal && table.kind != TableType::Multimap) ||
      key_length > names.size()) {
    return corrupted("Invalid table definition");
  }
  ZOLT_ASSIGN(table.key,
              load_side(names.substr(0, key_length), &record[KEY_WIDTH], &record[KEY_ALIGNMENT]));
  ZOLT_ASSIGN(table.value,
              load_side(names.substr(key_length), &record[VALUE_WIDTH], &record[VALUE_ALIGNMENT]));
  return table;
}

std::string InternalTableDefinition::to_bytes() const {
  std::string record(NAMES, '\0');
  put(record.data(), kind);
  put<uint64_t>(&record[LENGTH], root ? root->length : 0);
  put_root(record[ROOT], &record[ROOT + 1], root);
  // The classification byte counts as part of the name: `&str` is stored with length 5.
  put(&record[KEY_NAME_LENGTH], static_cast<uint32_t>(key.type.name.size() + 1));
  append_side(record, key, KEY_WIDTH, KEY_ALIGNMENT);
  append_side(record, value, VALUE_WIDTH, VALUE_ALIGNMENT);
  return record;
}

// The order of the tests decides which error the caller sees. Different names are a mismatch;
// equal names with another width mean that the type itself has changed. A `Codec` has no
// alignment, so a stored one other than 1 is refused.
Result<void, TableError> InternalTableDefinition::check_table_types(
    const TableDefinition& expected) const {
  const auto changed = [](const Side& side) {
    return tl::unexpected(type_definition_changed(side.type, side.alignment, side.width));
  };
  if (kind == TableType::Multimap) return tl::unexpected(table_is_multimap(expected.name));
  if (key.alignment != 1) return changed(key);
  if (value.alignment != 1) return changed(value);
  if (key.type != expected.key.type_name() || value.type != expected.value.type_name()) {
    return tl::unexpected(table_type_mismatch(expected.name, key.type, value.type));
  }
  if (key.width != expected.key.width) return changed(key);
  if (value.width != expected.value.width) return changed(value);
  return {};
}

StorageResult<> InternalTableDefinition::visit_all_pages(TransactionalMemory& mem,
                                                         const PageVisitor& visit) const {
  const NodeReader table{&mem, {key.width, value.width}};
  return kind == TableType::Multimap ? visit_multimap_table_pages(table, root, visit)
                                     : store::visit_all_pages(table, root, visit);
}

StorageResult<std::optional<InternalTableDefinition>> TableTree::get_table_untyped(
    Bytes name) const {
  ZOLT_ASSIGN(const auto record, find_value({&mem, TABLE_TREE_SHAPE, hint}, root, name));
  if (!record) return std::nullopt;
  ZOLT_ASSIGN(auto stored, InternalTableDefinition::from_bytes(record->value()));
  return stored;
}

// A missing table gives an empty optional and no error, which is how `get_or_create_table` knows
// that it must create one.
Result<std::optional<InternalTableDefinition>, TableError> TableTree::get_table(
    const TableDefinition& table) const {
  ZOLT_ASSIGN(auto stored, get_table_untyped(table.name));
  if (stored) ZOLT_TRY(stored->check_table_types(table));
  return stored;
}

StorageResult<> TableTree::visit_all_pages(const PageVisitor& visit) const {
  const NodeReader tree{&mem, TABLE_TREE_SHAPE, hint};
  ZOLT_TRY(store::visit_all_pages(tree, root, visit));
  // Each table is walked from the root in its record, so changes to an opened table count only
  // once they are flushed.
  return for_each_entry(tree, root, [&](Entry entry) -> StorageResult<> {
    ZOLT_ASSIGN(const auto table, InternalTableDefinition::from_bytes(entry.value));
    return table.visit_all_pages(mem, visit);
  });
}

const StagedTable* TableTreeMut::staged(Bytes name) const {
  const auto found = pending_table_updates_.find(name);
  return found == pending_table_updates_.end() ? nullptr : &found->second;
}

// Opening a table again gives the same `StagedTable`, with its unflushed changes, after checking
// the types anew.
Result<StagedTable*, TableError> TableTreeMut::get_or_create_table(const TableDefinition& table) {
  if (auto found = pending_table_updates_.find(table.name); found != pending_table_updates_.end()) {
    ZOLT_TRY(found->second.stored.check_table_types(table));
    return &found->second;
  }
  ZOLT_ASSIGN(auto stored, view().get_table(table));
  if (!stored) {
    stored = InternalTableDefinition::of(table, std::nullopt);
    // Written at once, without a root: a table that stays empty has no root change, and the flush
    // would skip it.
    ZOLT_TRY(tree_.insert(table.name, stored->to_bytes()));
  }
  // Braced initializers run from left to right, so the tree takes `stored->root` before `stored`
  // is moved from.
  StagedTable staged{{mem_, TreeShape::of(table), stored->root, freed_pages_}, *std::move(stored)};
  return &pending_table_updates_.emplace(table.name, std::move(staged)).first->second;
}

// Works from the stored record and leaves `pending_table_updates_` alone. For an opened table it
// would miss the pages of the current tree, and a later flush could insert the record again.
StorageResult<> TableTreeMut::delete_table(Bytes name) {
  ZOLT_ASSIGN(const auto stored, view().get_table_untyped(name));
  if (!stored) return {};
  ZOLT_TRY(stored->visit_all_pages(mem_, [&](const PageRef& page, const TreeShape&, Checksum) {
    freed_pages_.push_back(page.number);
    return StorageResult<>();
  }));
  ZOLT_TRY(tree_.remove(name));
  return {};
}

StorageResult<> TableTreeMut::flush_table_root_updates() {
  for (auto& [name, table] : pending_table_updates_) {
    if (table.tree.root() == table.stored.root) continue;
    // The checksums come first, as the record holds the finished root. Keeping that root in
    // `stored` lets the next flush compare with what was last written.
    ZOLT_ASSIGN(table.stored.root, table.tree.finalize_dirty_checksums());
    ZOLT_TRY(tree_.insert(name, table.stored.to_bytes()));
  }
  return {};
}

StorageResult<Root> TableTreeMut::finalize() {
  // The flush inserts into `tree_`, so the tree's own checksums can be computed only after it.
  ZOLT_TRY(flush_table_root_updates());
  return tree_.finalize_dirty_checksums();
}

}  // namespace zolt::store
