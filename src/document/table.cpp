#include "document/table.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace zolt::document {

std::string_view TextPool::keep(std::string_view text) {
  // The first block is small because a document may hold thousands of tiny tables, but too large
  // to be stored inside the string object, where it would move.
  constexpr size_t FIRST_BLOCK = 64;
  constexpr size_t LARGEST_BLOCK = size_t{256} << 10;
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < text.size()) {
    const size_t size = blocks_.empty() ? FIRST_BLOCK : blocks_.back().capacity() * 2;
    blocks_.emplace_back().reserve(std::max(text.size(), std::min(size, LARGEST_BLOCK)));
  }
  const std::string_view block = blocks_.back().append(text);
  return block.substr(block.size() - text.size());
}

std::string_view text_at(Row row, uint32_t column) {
  if (column < row.size() && row[column].column == column) return row[column].text();
  const auto after = std::ranges::upper_bound(row, column, {}, &Cell::column);
  if (after == row.begin()) return {};
  const Cell& cell = *std::prev(after);
  return column - cell.column < cell.width ? cell.text() : std::string_view();
}

void DocumentTable::discard_row(uint32_t row) {
  while (!cells_.empty() && cells_.back().row == row) cells_.pop_back();
}

void DocumentTable::finish() {
  const auto place = [](const Cell& cell) { return std::pair(cell.row, cell.column); };
  if (std::ranges::adjacent_find(cells_, std::greater_equal(), place) != cells_.end()) {
    std::ranges::reverse(cells_);
    std::stable_sort(cells_.begin(), cells_.end(),
                     [&](const Cell& a, const Cell& b) { return place(a) < place(b); });
    const auto same_place = [&](const Cell& a, const Cell& b) { return place(a) == place(b); };
    cells_.erase(std::unique(cells_.begin(), cells_.end(), same_place), cells_.end());
  }
  for (const Cell& cell : cells_) {
    first_column_ = std::min(first_column_, cell.column);
    last_column_ = std::max(last_column_, cell.column + (cell.width - 1));
  }
}

uint32_t DocumentTable::row_count(uint32_t row) const {
  const auto repeat = repeats_.find(row);
  return repeat == repeats_.end() ? 1 : repeat->second;
}

}  // namespace zolt::document
