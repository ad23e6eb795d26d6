// The form in which every reader hands over what it found.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zolt::document {

// The most that one file, unpacked entry or result may hold. A few kilobytes of hostile input can
// describe terabytes, and the memory is the host's.
inline constexpr size_t MAX_TEXT_SIZE = size_t{1} << 30;

// Keeps copies of texts at addresses that never change, not even when the pool is moved.
class TextPool {
 public:
  TextPool() = default;
  TextPool(TextPool&&) = default;
  TextPool& operator=(TextPool&&) = default;

  std::string_view keep(std::string_view text);

 private:
  std::vector<std::string> blocks_;
};

// `width` neighbouring cells that hold the same text.
struct Cell {
  const char* data;
  uint32_t size;
  uint32_t row;
  uint32_t column;
  uint32_t width;

  std::string_view text() const { return {data, size}; }
};

// The cells that a row has, from left to right.
using Row = std::span<const Cell>;

// The text in `column`, which is empty where the row has no cell.
std::string_view text_at(Row row, uint32_t column);

// Rows of UTF-8 texts. Only the cells that exist take memory, wherever they lie. A reader adds
// cells in any order and calls `finish`; only then may the table be read.
class DocumentTable {
 public:
  enum class Shape {
    Rows,  // starts at row 0, and each row has just the cells that were added
    Grid,  // the smallest rectangle around the cells, whose gaps count as empty cells
  };

  explicit DocumentTable(Shape shape) : shape_(shape) {}

  // Saves copying while a large table grows.
  void reserve(size_t cells) { cells_.reserve(cells); }
  void add(uint32_t row, uint32_t column, std::string_view text, uint32_t width = 1) {
    add_borrowed(row, column, pool_.keep(text), width);
  }
  // Adds a cell without copying `text`, which must outlive the table.
  void add_borrowed(uint32_t row, uint32_t column, std::string_view text, uint32_t width = 1) {
    cells_.push_back({text.data(), static_cast<uint32_t>(text.size()), row, column, width});
  }
  // Makes `row` stand for `count` equal rows, itself included.
  void repeat_row(uint32_t row, uint32_t count) { repeats_[row] = count; }
  // Removes the cells that were added last, as long as they belong to `row`.
  void discard_row(uint32_t row);
  // Of two cells in one place, the later one stays.
  void finish();

  // Calls `visit(cells, number, count)` for each run of `count` equal rows that has cells, from
  // the top, until it returns false.
  template <class Visit>
  void for_each_row(Visit&& visit) const {
    for (auto start = cells_.begin(), end = start; start != cells_.end(); start = end) {
      while (end != cells_.end() && end->row == start->row) ++end;
      if (!visit(Row(start, end), start->row, row_count(start->row))) return;
    }
  }

  bool empty() const { return cells_.empty(); }
  bool is_grid() const { return shape_ == Shape::Grid; }
  // The bounds of a table that is not empty; all are inclusive.
  uint32_t first_row() const { return is_grid() ? cells_.front().row : 0; }
  uint32_t last_row() const { return cells_.back().row + (row_count(cells_.back().row) - 1); }
  uint32_t first_column() const { return first_column_; }
  uint32_t last_column() const { return last_column_; }

 private:
  uint32_t row_count(uint32_t row) const;

  Shape shape_;
  TextPool pool_;
  std::vector<Cell> cells_;
  std::map<uint32_t, uint32_t> repeats_;
  uint32_t first_column_ = UINT32_MAX;
  uint32_t last_column_ = 0;
};

}  // namespace zolt::document
