/*
 * Finds a clear bit by reading one word per level, from a root of at most 64 bits down to the
 * leaves. Changes run the other way, from leaf to root, and `settle` checks after a load that both
 * directions agree.
 */
#include "store/page/bitmap.h"

namespace zolt::store {

BtreeBitmap::BtreeBitmap(uint32_t capacity) {
  levels_.emplace_back(capacity, true);
  while (levels_.front().len() > 64) {
    levels_.emplace(levels_.begin(), static_cast<uint32_t>(levels_.front().words().size()), true);
  }
}

size_t BtreeBitmap::stored_size(uint32_t capacity) {
  const size_t level = 4 + U64GroupedBitmap::stored_size(capacity);
  return level + (capacity > 64 ? stored_size(static_cast<uint32_t>(ceil_div(capacity, 64))) : 4);
}

void BtreeBitmap::assign(uint32_t bit, bool value) {
  for (auto level = levels_.rbegin(); level != levels_.rend(); ++level) {
    level->assign(bit, value);
    // The next level up has one bit for the word just changed, and that bit must say whether the
    // word is now full.
    bit /= 64;
    value = level->words()[bit] == UINT64_MAX;
  }
}

std::optional<uint32_t> BtreeBitmap::find_first_unset() const {
  if (levels_.front().words()[0] == UINT64_MAX) return std::nullopt;
  uint32_t bit = 0;
  // With two low ones in the root and three in leaf word 2, the result is 2 * 64 + 3 = 131.
  // Padding must be ones, or a bit beyond the capacity could be found.
  for (const auto& level : levels_) {
    bit = bit * 64 + static_cast<uint32_t>(std::countr_one(level.words()[bit]));
  }
  return bit;
}

bool BtreeBitmap::settle() {
  for (auto& level : levels_) level.pad(true);
  // Each word of a level above is compared at once with the 64 words below it that it stands for.
  for (size_t depth = 1; depth < levels_.size(); ++depth) {
    const auto words = levels_[depth].words();
    const auto above = levels_[depth - 1].words();
    for (size_t first = 0; first < words.size(); first += 64) {
      const size_t count = std::min<size_t>(64, words.size() - first);
      uint64_t full = 0;
      for (size_t index = 0; index < count; ++index) {
        full |= uint64_t{words[first + index] == UINT64_MAX} << index;
      }
      // A shift by 64 would be undefined, hence the separate case for a full group.
      const uint64_t known = count == 64 ? UINT64_MAX : (uint64_t{1} << count) - 1;
      if (((above[first / 64] ^ full) & known) != 0) return false;
    }
  }
  return true;
}

}  // namespace zolt::store
