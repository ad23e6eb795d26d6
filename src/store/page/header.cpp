/*
 * Converts the database header between memory and its fixed byte layout, and chooses which of its
 * two commit slots to use. Loading reads both slots and reports a checksum mismatch as damage
 * instead of failing, so that `pick_primary_slot` can fall back to the other slot. Saving writes
 * each slot with a fresh checksum over its contents.
 */
#include "store/page/header.h"

namespace zolt::store {
namespace {

constexpr size_t FLAGS = 9;
constexpr size_t PAGE_SIZE_WORD = 12;
constexpr size_t HEADER_PAGES_WORD = 16;
constexpr size_t MAX_DATA_PAGES_WORD = 20;
constexpr size_t FULL_REGIONS_WORD = 24;
constexpr size_t TRAILING_PAGES_WORD = 28;
constexpr size_t TRACKER_PAGE = 32;
// A slot takes 128 bytes, as its checksum ends at 112 + 16, so the first fills 64 to 191 and the
// second starts right behind it.
constexpr std::array<size_t, 2> SLOTS{64, 192};

// These offsets count from the start of a slot. Byte 0 is the version and bytes 1 to 3 tell which
// of the three roots are present.
constexpr size_t SLOT_DATA_ROOT = 8;
constexpr size_t SLOT_SYSTEM_ROOT = 40;
constexpr size_t SLOT_FREED_ROOT = 72;
constexpr size_t SLOT_TRANSACTION_ID = 104;
constexpr size_t SLOT_CHECKSUM = 112;

Result<CommitSlot, DatabaseError> load_slot(const char* at) {
  const auto version = load<uint8_t>(at);
  // Version 1 has its own error kind, so that a caller can tell an old file from a corrupted one.
  if (version == 1) return tl::unexpected(upgrade_required(version));
  if (version != FILE_FORMAT_VERSION2 && version != FILE_FORMAT_VERSION3) {
    return corrupted("Expected file format version <= 3, found {}", version);
  }
  return CommitSlot{version, load_root(at[1], at + SLOT_DATA_ROOT),
                    load_root(at[2], at + SLOT_SYSTEM_ROOT), load_root(at[3], at + SLOT_FREED_ROOT),
                    load<uint64_t>(at + SLOT_TRANSACTION_ID)};
}

bool slot_corrupted(const char* at) {
  return xxh3_checksum128({at, SLOT_CHECKSUM}) != load<Checksum>(at + SLOT_CHECKSUM);
}

void put_slot(char* at, const CommitSlot& slot) {
  put(at, slot.version);
  put_root(at[1], at + SLOT_DATA_ROOT, slot.data_root);
  put_root(at[2], at + SLOT_SYSTEM_ROOT, slot.system_root);
  put_root(at[3], at + SLOT_FREED_ROOT, slot.freed_root);
  put(at + SLOT_TRANSACTION_ID, slot.transaction_id);
  // This must come last, because it hashes the 112 bytes as they now stand in the buffer. A field
  // put after it would make the slot read as corrupted.
  put(at + SLOT_CHECKSUM, xxh3_checksum128({at, SLOT_CHECKSUM}));
}

}  // namespace

Result<std::pair<DatabaseHeader, RepairInfo>, DatabaseError> DatabaseHeader::from_bytes(
    const HeaderBytes& bytes) {
  const auto word = [&](size_t offset) { return load<uint32_t>(&bytes[offset]); };
  const auto flags = load<uint8_t>(&bytes[FLAGS]);
  DatabaseHeader header{
      .primary_slot_index = flags & 1U,
      .recovery_required = (flags & 2) != 0,
      .two_phase_commit = (flags & 4) != 0,
      .layout = {{word(MAX_DATA_PAGES_WORD), word(HEADER_PAGES_WORD), word(PAGE_SIZE_WORD)},
                 word(FULL_REGIONS_WORD),
                 word(TRAILING_PAGES_WORD)},
      .tracker_page = PageNumber::from_le_bytes(&bytes[TRACKER_PAGE]),
  };
  ZOLT_ASSIGN(header.slots[0], load_slot(&bytes[SLOTS[0]]));
  ZOLT_ASSIGN(header.slots[1], load_slot(&bytes[SLOTS[1]]));
  // The damage is given by role and not by position: with primary index 1, the first flag is about
  // the slot at 192.
  return std::pair(header,
                   RepairInfo{slot_corrupted(&bytes[SLOTS[header.primary_slot_index]]),
                              slot_corrupted(&bytes[SLOTS[header.primary_slot_index ^ 1]])});
}

HeaderBytes DatabaseHeader::to_bytes(bool with_magic) const {
  // Zeroed bytes are needed by `put_root`, and they make the gaps between fields the same on each
  // write.
  HeaderBytes bytes{};
  if (with_magic) FILE_MAGIC.copy(bytes.data(), FILE_MAGIC.size());
  // Primary slot 1 with recovery required and no two-phase commit gives 1 | 2 = 3.
  bytes[FLAGS] = static_cast<char>(primary_slot_index | (recovery_required ? 2 : 0) |
                                   (two_phase_commit ? 4 : 0));
  put(&bytes[PAGE_SIZE_WORD], layout.full_region.page_size);
  put(&bytes[HEADER_PAGES_WORD], layout.full_region.header_pages);
  put(&bytes[MAX_DATA_PAGES_WORD], layout.full_region.num_pages);
  put(&bytes[FULL_REGIONS_WORD], layout.full_region_count);
  put(&bytes[TRAILING_PAGES_WORD], layout.trailing_data_pages);
  put(&bytes[TRACKER_PAGE], tracker_page.packed());
  put_slot(&bytes[SLOTS[0]], slots[0]);
  put_slot(&bytes[SLOTS[1]], slots[1]);
  return bytes;
}

StorageResult<> DatabaseHeader::pick_primary_slot(RepairInfo damage) {
  if (damage.primary_slot_corrupted) {
    // With two-phase commit a damaged primary is an error even if the other slot is intact, so no
    // older commit is taken silently.
    if (two_phase_commit) return corrupted("Primary is corrupted despite 2-phase commit");
    if (damage.secondary_slot_corrupted) return corrupted("Both commit slots are corrupted");
    swap_primary_slot();
  } else if (!two_phase_commit && !damage.secondary_slot_corrupted &&
             secondary().transaction_id > primary().transaction_id) {
    // Without two-phase commit the newer intact slot wins: with primary 7 and secondary 8, the
    // secondary takes over. On equal numbers the primary stays.
    swap_primary_slot();
  }
  return {};
}

}  // namespace zolt::store
