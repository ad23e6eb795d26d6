// The BIFF8 workbook of Excel 97-2003 ([MS-XLS]).
#include <algorithm>
#include <set>
#include <utility>

#include "document/workbook/bytes.h"
#include "document/workbook/cells.h"
#include "document/workbook/compound_file.h"
#include "document/workbook/workbook.h"

namespace zolt::document {
namespace {

enum RecordType : uint16_t {
  FORMULA = 0x0006,
  END_OF_SUBSTREAM = 0x000A,
  FILEPASS = 0x002F,
  CONTINUE = 0x003C,
  BOUNDSHEET = 0x0085,
  MULRK = 0x00BD,
  RSTRING = 0x00D6,
  XF = 0x00E0,
  SST = 0x00FC,
  LABELSST = 0x00FD,
  NUMBER = 0x0203,
  LABEL = 0x0204,
  BOOLERR = 0x0205,
  STRING = 0x0207,
  RK = 0x027E,
  FORMAT = 0x041E,
  BOF = 0x0809,
};

constexpr uint16_t BIFF8 = 0x0600;
constexpr uint16_t CHART_SUBSTREAM = 0x0020;

// Walks over records. A long record goes on in CONTINUE records, into which strings may reach.
class Records {
 public:
  explicit Records(std::string_view stream) : stream_(stream) {}

  // False at the end of the stream, and after a record that was too short for its fields.
  bool next() {
    if (body_.failed()) return false;
    type_ = stream_.u16();
    body_ = ByteReader(stream_.take(stream_.u16()));
    return !stream_.failed();
  }

  uint16_t type() const { return type_; }
  ByteReader& body() { return body_; }

  // Whether the record has more bytes, here or in a continuation.
  bool has_more() {
    while (body_.remaining() == 0) {
      if (!enter_continuation()) return false;
    }
    return true;
  }

  // A string with a 16-bit length. Formatting runs and phonetic data after it are passed over.
  std::string take_string() {
    const uint16_t length = body_.u16();
    const uint8_t flags = body_.u8();
    const uint64_t runs = (flags & 8) != 0 ? body_.u16() : 0;
    const uint64_t phonetic_size = (flags & 4) != 0 ? body_.u32() : 0;
    std::string text = take_characters(length, (flags & 1) != 0);
    for (uint64_t left = runs * 4 + phonetic_size; left > 0 && has_more();) {
      left -= body_.take(std::min<uint64_t>(left, body_.remaining())).size();
    }
    return text;
  }

 private:
  bool enter_continuation() { return ByteReader(stream_).u16() == CONTINUE && next(); }

  // Each continuation says anew whether its characters take one byte or two.
  std::string take_characters(size_t count, bool wide) {
    std::string units;
    while (true) {
      const size_t here = std::min(count, body_.remaining() / (wide ? 2 : 1));
      if (wide) {
        units.append(body_.take(here * 2));
      } else {
        for (const char low : body_.take(here)) units.append({low, '\0'});
      }
      count -= here;
      if (count == 0) return decode_utf16(units);
      if (!enter_continuation()) break;
      wide = (body_.u8() & 1) != 0;
    }
    body_.mark_failed();
    return {};
  }

  ByteReader stream_;
  uint16_t type_ = 0;
  ByteReader body_;
};

class SheetParser {
 public:
  SheetParser(std::string_view substream, const SharedParts& shared)
      : records_(substream), shared_(shared) {}

  Result<DocumentTable> parse() {
    if (!records_.next() || records_.type() != BOF) return fail("the sheet has no start");
    records_.body().skip(2);  // version
    if (records_.body().u16() == CHART_SUBSTREAM) return std::move(table_);
    // A chart on the sheet is a substream of its own, and keeps its data in cell records too.
    for (size_t depth = 1; depth > 0;) {
      if (!records_.next()) return fail("the sheet is damaged");
      if (records_.type() == BOF) ++depth;
      if (records_.type() == END_OF_SUBSTREAM) --depth;
      if (depth == 1) read_record(records_.body());
    }
    table_.finish();
    return std::move(table_);
  }

 private:
  void read_record(ByteReader& body) {
    switch (records_.type()) {
      case NUMBER: read_place(body); return add_number(body.f64());
      case RK: read_place(body); return add_number(decode_rk(body.u32()));
      case MULRK: read_place(body); return read_number_run(body);
      case LABEL:
      case RSTRING: read_place(body); return add(records_.take_string());
      case LABELSST: read_place(body); return read_shared_string(body);
      case BOOLERR: read_place(body); return read_bool_or_error(body);
      case FORMULA: read_place(body); return read_formula_result(body);
      case STRING:
        if (std::exchange(awaits_string_, false)) add(records_.take_string());
        return;
      default: return;
    }
  }

  void read_place(ByteReader& body) {
    row_ = body.u16();
    column_ = body.u16();
    style_ = body.u16();
    awaits_string_ = false;
  }

  // Pairs of a style and a number, then the last column.
  void read_number_run(ByteReader& body) {
    add_number(decode_rk(body.u32()));
    while (body.remaining() >= 6) {
      ++column_;
      style_ = body.u16();
      add_number(decode_rk(body.u32()));
    }
  }

  void read_shared_string(ByteReader& body) {
    const auto text = shared_.string(body.u32());
    if (!text) return body.mark_failed();
    table_.add_borrowed(row_, column_, *text);
  }

  void read_bool_or_error(ByteReader& body) {
    const bool value = body.u8() != 0;
    add(body.u8() == 0 ? cell_text(value) : "");
  }

  // Eight bytes: a number, or else a kind and a value in the disguise of a NaN.
  void read_formula_result(ByteReader& body) {
    enum Kind { TEXT_FOLLOWS = 0, BOOLEAN = 1 };
    const auto result = body.take(8);
    if (!result.ends_with("\xFF\xFF")) return add_number(ByteReader(result).f64());
    awaits_string_ = result[0] == TEXT_FOLLOWS;
    if (!awaits_string_) add(result[0] == BOOLEAN ? cell_text(result[2] != 0) : "");
  }

  void add_number(double number) { add(shared_.number_text(number, style_)); }
  void add(std::string_view text) { table_.add(row_, column_, text); }

  Records records_;
  const SharedParts& shared_;
  DocumentTable table_{DocumentTable::Shape::Grid};
  uint32_t row_ = 0;
  uint32_t column_ = 0;
  uint32_t style_ = 0;
  bool awaits_string_ = false;
};

class XlsWorkbook final : public Workbook {
 public:
  explicit XlsWorkbook(std::string stream) : stream_(std::move(stream)) {}

  Result<> load() {
    Records records(stream_);
    if (!records.next() || records.type() != BOF || records.body().u16() != BIFF8) {
      return fail("not an Excel 97-2003 workbook");
    }
    while (records.next()) {
      if (records.type() == END_OF_SUBSTREAM) return {};
      if (records.type() == FILEPASS) return fail("the workbook is encrypted");
      read_global(records);
    }
    return fail("the workbook is damaged");
  }

  bool has_next_sheet() override { return next_ < sheets_.size(); }

  // A sheet ends where another starts, so no record is read twice whatever the offsets say.
  Result<DocumentTable> read_next_sheet() override {
    const size_t start = sheets_[next_++];
    const auto following = starts_.upper_bound(start);
    const size_t end = following == starts_.end() ? stream_.size() : *following;
    return SheetParser(std::string_view(stream_).substr(start, end - start), shared_).parse();
  }

 private:
  void read_global(Records& records) {
    ByteReader& body = records.body();
    if (records.type() == BOUNDSHEET) {
      const size_t start = body.u32();
      if (start < stream_.size() && starts_.insert(start).second) sheets_.push_back(start);
    } else if (records.type() == FORMAT) {
      const uint16_t id = body.u16();
      shared_.define_format(id, records.take_string());
    } else if (records.type() == XF) {
      body.skip(2);  // font
      shared_.add_style(body.u16());
    } else if (records.type() == SST) {
      body.skip(4);  // how many cells use the strings
      for (uint32_t left = body.u32(); left > 0 && records.has_more(); --left) {
        shared_.add_string(records.take_string());
      }
    }
  }

  std::string stream_;
  SharedParts shared_;
  std::vector<size_t> sheets_;  // their offsets, in workbook order
  std::set<size_t> starts_;     // the same, sorted
  size_t next_ = 0;
};

}  // namespace

OpenedWorkbook open_xls(Source& source) {
  ZOLT_ASSIGN(auto stream, read_compound_stream(source, "workbook"));
  auto workbook = std::make_unique<XlsWorkbook>(std::move(stream));
  ZOLT_TRY(workbook->load());
  return workbook;
}

}  // namespace zolt::document
