#include "store/txn/allocator_state.h"

namespace zolt::store {
namespace {

enum class Tag : uint8_t { Region, RegionTracker, TransactionId };

std::string key_of(Tag tag, size_t region = 0) {
  std::string key;
  append(key, tag);
  append(key, static_cast<uint32_t>(region));
  return key;
}

// Over the value of the same size that `reserve_allocator_state` left under `key`, where it lies.
StorageResult<> overwrite(BtreeMut& table, const std::string& key, auto& state) {
  ZOLT_ASSIGN(const auto value, table.value_to_overwrite(key));
  if (value && value->bytes.size() == state.stored_size()) {
    StateOverwriter writer{value->bytes};
    state.code(writer);
    return {};
  }
  return table.insert(key, state.to_vec()).map([](const OptionalValue&) {});
}

// Inserting may add regions; only the first `count` are written.
StorageResult<> write_allocators(Allocators& allocators, BtreeMut& table, size_t count) {
  for (size_t region = 0; region < count; ++region) {
    ZOLT_TRY(overwrite(table, key_of(Tag::Region, region), allocators.regions()[region]));
  }
  return overwrite(table, key_of(Tag::RegionTracker), allocators.tracker());
}

StorageResult<OptionalValue> saved_value(TransactionalMemory& mem, const std::string& key) {
  ZOLT_ASSIGN(const Root root, system_table_root(mem, ALLOCATOR_STATE));
  return find_value({&mem, TreeShape::of(ALLOCATOR_STATE)}, root, key);
}

StorageResult<std::optional<Allocators>> read_allocators(TransactionalMemory& mem) {
  ZOLT_ASSIGN(const bool valid, is_valid_allocator_state(mem));
  if (!valid) return std::nullopt;
  ZOLT_ASSIGN(const Root root, system_table_root(mem, ALLOCATOR_STATE));
  ZOLT_TRY(visit_all_pages({&mem, TreeShape::of(ALLOCATOR_STATE)}, root, verify_checksum));

  std::vector<BuddyAllocator> regions;
  for (;;) {
    ZOLT_ASSIGN(const auto saved, saved_value(mem, key_of(Tag::Region, regions.size())));
    if (!saved) break;
    auto region = BuddyAllocator::from_bytes(saved->value(), mem.layout().full_region.num_pages);
    if (!region) return std::nullopt;
    regions.push_back(*std::move(region));
  }
  ZOLT_ASSIGN(const auto tracker, saved_value(mem, key_of(Tag::RegionTracker)));
  // The two entries beside the regions are the tracker and the id; any more mean a gap.
  if (!tracker || root->length != regions.size() + 2) return std::nullopt;
  return Allocators::from_saved(tracker->value(), std::move(regions), mem.layout());
}

}  // namespace

StorageResult<size_t> reserve_allocator_state(TransactionalMemory& mem, BtreeMut& table,
                                              TransactionId id) {
  // Zeros of the final sizes, which the second pass overwrites in place.
  Allocators& allocators = mem.allocators();
  const size_t count = allocators.regions().size();
  const std::string region(BuddyAllocator::stored_size(mem.layout().full_region.num_pages), '\0');
  for (size_t number = 0; number < count; ++number) {
    ZOLT_TRY(table.insert(key_of(Tag::Region, number), region));
  }
  ZOLT_TRY(table.insert(key_of(Tag::RegionTracker),
                        std::string(allocators.tracker().stored_size(), '\0')));
  std::string value;
  append(value, id);
  ZOLT_TRY(table.insert(key_of(Tag::TransactionId), value));
  return count;
}

StorageResult<bool> try_save_allocator_state(TransactionalMemory& mem, BtreeMut& table,
                                             size_t reserved_regions) {
  Allocators& allocators = mem.allocators();
  if (allocators.regions().size() != reserved_regions) return false;
  // The saved state shows the tracker's page as free: whoever loads it claims one.
  const auto tracker_page = mem.tracker_page();
  if (tracker_page) ZOLT_TRY(allocators.free(*tracker_page));
  ZOLT_TRY(write_allocators(allocators, table, reserved_regions));
  if (tracker_page) ZOLT_TRY(allocators.record_alloc(*tracker_page));
  return true;
}

StorageResult<bool> is_valid_allocator_state(TransactionalMemory& mem) {
  if (!mem.used_two_phase_commit()) return false;
  ZOLT_ASSIGN(const auto id, saved_value(mem, key_of(Tag::TransactionId)));
  return id && id->value().size() == sizeof(TransactionId) &&
         load<TransactionId>(id->value().data()) == mem.current_slot().transaction_id;
}

StorageResult<std::optional<Allocators>> load_allocator_state(TransactionalMemory& mem) {
  auto loaded = read_allocators(mem);
  if (!loaded && loaded.error().kind() == StorageError::Corrupted) return std::nullopt;
  return loaded;
}

}  // namespace zolt::store
