// The first 320 bytes of the file, with the two commit slots.
#pragma once

#include <array>

#include "store/error.h"
#include "store/page/layout.h"

namespace zolt::store {

inline constexpr size_t DB_HEADER_SIZE = 320;
inline constexpr Bytes FILE_MAGIC = "vask\x1A\x0A\xA9\x0D\x0A";
inline constexpr uint8_t FILE_FORMAT_VERSION2 = 2;
inline constexpr uint8_t FILE_FORMAT_VERSION3 = 3;

using HeaderBytes = std::array<char, DB_HEADER_SIZE>;

struct CommitSlot {
  uint8_t version = FILE_FORMAT_VERSION2;
  Root data_root;
  Root system_root;
  Root freed_root;
  TransactionId transaction_id = 0;
};

struct RepairInfo {
  bool primary_slot_corrupted = false;
  bool secondary_slot_corrupted = false;
};

struct DatabaseHeader {
  size_t primary_slot_index = 0;
  bool recovery_required = false;
  bool two_phase_commit = false;
  DatabaseLayout layout;
  PageNumber tracker_page;
  std::array<CommitSlot, 2> slots;

  // Looks neither at the magic nor at the sense of the layout words.
  static Result<std::pair<DatabaseHeader, RepairInfo>, DatabaseError> from_bytes(
      const HeaderBytes& bytes);
  HeaderBytes to_bytes(bool with_magic = true) const;

  const CommitSlot& primary() const { return slots[primary_slot_index]; }
  CommitSlot& secondary() { return slots[primary_slot_index ^ 1]; }
  void swap_primary_slot() { primary_slot_index ^= 1; }

  // Makes the slot to trust after a crash the primary one.
  StorageResult<> pick_primary_slot(RepairInfo damage);
};

}  // namespace zolt::store
