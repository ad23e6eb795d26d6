// The binary parts of an xlsb workbook ([MS-XLSB]).
#include "document/workbook/bytes.h"
#include "document/workbook/package.h"

namespace zolt::document {
namespace {

enum RecordType : uint32_t {
  ROW_HEADER = 0,
  CELL_BLANK = 1,
  CELL_RK = 2,
  CELL_ERROR = 3,
  CELL_BOOL = 4,
  CELL_REAL = 5,
  CELL_STRING = 6,
  CELL_SHARED_STRING = 7,
  FORMULA_STRING = 8,
  FORMULA_NUMBER = 9,
  FORMULA_BOOL = 10,
  FORMULA_ERROR = 11,
  // The seven plain cells once more, without a column: each follows the cell before it.
  FIRST_SHORT_CELL = 12,
  LAST_SHORT_CELL = 18,
  STRING_ITEM = 19,
  NUMBER_FORMAT = 44,
  STYLE = 47,
  CELL_RICH_STRING = 62,
  BEGIN_BOOK = 131,
  BEGIN_SHEET_DATA = 145,
  END_SHEET_DATA = 146,
  SHEET = 156,
  BEGIN_CELL_STYLES = 617,
  END_CELL_STYLES = 618,
};

// Seven bits to a byte, the lowest first.
uint32_t take_varint(ByteReader& bytes, int max_bytes) {
  uint32_t value = 0;
  for (int i = 0; i < max_bytes; ++i) {
    const uint32_t byte = bytes.u8();
    value |= (byte & 0x7F) << (7 * i);
    if (byte < 0x80) break;
  }
  return value;
}

std::string take_string(ByteReader& record) {
  constexpr uint32_t NULL_STRING = UINT32_MAX;
  const uint64_t length = record.u32();
  return length == NULL_STRING ? std::string() : decode_utf16(record.take(length * 2));
}

// Calls `visit(type, record)` for each record, and fails at the first that leaves its reader
// failed.
template <class Visit>
Result<> for_each_record(std::string_view part, Visit&& visit) {
  for (ByteReader bytes(part); bytes.remaining() > 0;) {
    const uint32_t type = take_varint(bytes, 2);
    ByteReader record(bytes.take(take_varint(bytes, 4)));
    visit(type, record);
    if (bytes.failed() || record.failed()) return fail("damaged record of type {}", type);
  }
  return {};
}

Result<std::vector<std::string>> parse_workbook(std::string_view part) {
  if (ByteReader first(part); take_varint(first, 2) != BEGIN_BOOK) {
    return fail("the archive holds no xlsb workbook");
  }
  std::vector<std::string> ids;
  ZOLT_TRY(for_each_record(part, [&](uint32_t type, ByteReader& record) {
    if (type != SHEET) return;
    record.skip(8);  // visibility and tab id
    ids.push_back(take_string(record));
  }));
  return ids;
}

Result<> parse_styles(std::string_view part, SharedParts& shared) {
  bool in_cell_styles = false;
  return for_each_record(part, [&](uint32_t type, ByteReader& record) {
    if (type == NUMBER_FORMAT) {
      const uint16_t id = record.u16();
      shared.define_format(id, take_string(record));
    } else if (type == BEGIN_CELL_STYLES || type == END_CELL_STYLES) {
      in_cell_styles = type == BEGIN_CELL_STYLES;
    } else if (type == STYLE && in_cell_styles) {
      record.skip(2);  // the parent style
      shared.add_style(record.u16());
    }
  });
}

Result<> parse_strings(std::string_view part, SharedParts& shared) {
  return for_each_record(part, [&](uint32_t type, ByteReader& record) {
    if (type != STRING_ITEM) return;
    record.skip(1);  // flags for what follows the text
    shared.add_string(take_string(record));
  });
}

// `record` stands after the column.
void add_cell(DocumentTable& table, uint32_t row, uint32_t column, uint32_t type,
              ByteReader& record, const SharedParts& shared) {
  const uint32_t style = record.u32() & 0xFFFFFF;
  const auto add = [&](std::string_view text) { table.add(row, column, text); };
  switch (type) {
    case CELL_RK: return add(shared.number_text(decode_rk(record.u32()), style));
    case CELL_REAL:
    case FORMULA_NUMBER: return add(shared.number_text(record.f64(), style));
    case CELL_BOOL:
    case FORMULA_BOOL: return add(cell_text(record.u8() != 0));
    case CELL_ERROR:
    case FORMULA_ERROR: return add("");
    case CELL_RICH_STRING: record.skip(1); [[fallthrough]];
    case CELL_STRING:
    case FORMULA_STRING: return add(take_string(record));
    case CELL_SHARED_STRING:
      if (const auto text = shared.string(record.u32())) {
        return table.add_borrowed(row, column, *text);
      }
      return record.mark_failed();
    default: return;
  }
}

Result<DocumentTable> parse_sheet(std::string_view part, const SharedParts& shared) {
  DocumentTable table(DocumentTable::Shape::Grid);
  bool in_data = false;
  uint32_t row = 0;
  uint32_t next_column = 0;
  ZOLT_TRY(for_each_record(part, [&](uint32_t type, ByteReader& record) {
    if (type == BEGIN_SHEET_DATA || type == END_SHEET_DATA) in_data = type == BEGIN_SHEET_DATA;
    if (!in_data) return;
    if (type == ROW_HEADER) {
      row = record.u32();
      next_column = 0;
    } else if (type < FIRST_SHORT_CELL || type == CELL_RICH_STRING) {
      next_column = record.u32();
      add_cell(table, row, next_column++, type, record, shared);
    } else if (type <= LAST_SHORT_CELL) {
      add_cell(table, row, next_column++, type - FIRST_SHORT_CELL + CELL_BLANK, record, shared);
    }
  }));
  if (in_data) return fail("the sheet ends too early");
  table.finish();
  return table;
}

}  // namespace

const PackageFormat XLSB_FORMAT = {"xl/workbook.bin", parse_workbook, parse_styles, parse_strings,
                                   parse_sheet};

}  // namespace zolt::document
