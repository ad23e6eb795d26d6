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
    bit /= 64;
    value = level->words()[bit] == UINT64_MAX;
  }
}

std::optional<uint32_t> BtreeBitmap::find_first_unset() const {
  if (levels_.front().words()[0] == UINT64_MAX) return std::nullopt;
  uint32_t bit = 0;
  for (const auto& level : levels_) {
    bit = bit * 64 + static_cast<uint32_t>(std::countr_one(level.words()[bit]));
  }
  return bit;
}

bool BtreeBitmap::settle() {
  for (auto& level : levels_) level.pad(true);
  for (size_t depth = 1; depth < levels_.size(); ++depth) {
    const auto words = levels_[depth].words();
    for (uint32_t index = 0; index < words.size(); ++index) {
      if (levels_[depth - 1].get(index) != (words[index] == UINT64_MAX)) return false;
    }
  }
  return true;
}

}  // namespace zolt::store
