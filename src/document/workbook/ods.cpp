#include "document/workbook/ods.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "document/workbook/cells.h"
#include "document/xml.h"
#include "document/zip.h"

namespace zolt::document {
namespace {

// No value lies beyond this row or column in any spreadsheet program.
constexpr uint64_t MAX_EXTENT = uint64_t{1} << 24;
// Runs of spaces are stored as counts. A sheet may expand them to this many times the bytes read,
// plus one cell's worth.
constexpr uint64_t SPACES_PER_BYTE = 16;
constexpr uint64_t SPARE_SPACES = 1 << 15;

// Parses the table element on which the reader stands.
class SheetParser {
 public:
  explicit SheetParser(XmlReader& xml) : xml_(xml), unread_at_start_(xml.unread().size()) {}

  Result<DocumentTable> parse() {
    // Rows may be grouped. A table inside a drawing is not part of the sheet.
    for (const size_t depth = xml_.depth(); xml_.next_inside(depth);) {
      if (xml_.local_name() == "table-row") read_row();
      if (xml_.event() == XmlEvent::Start && xml_.local_name() == "shapes") skip_element();
    }
    ZOLT_TRY(xml_.status());
    table_.finish();
    return std::move(table_);
  }

 private:
  void skip_element() {
    for (const size_t depth = xml_.depth(); xml_.next_inside(depth);) continue;
  }

  uint64_t count_attribute(std::string_view name) const {
    const auto text = xml_.attribute(name);
    return text ? std::clamp<uint64_t>(parse_exactly<uint64_t>(*text).value_or(1), 1, UINT32_MAX)
                : 1;
  }

  void read_row() {
    const uint64_t height = count_attribute(":number-rows-repeated");
    uint64_t column = 0;
    for (const size_t depth = xml_.depth(); xml_.next_child(depth);) {
      if (!xml_.local_name().ends_with("table-cell")) continue;  // covered cells count too
      const uint64_t width = count_attribute(":number-columns-repeated");
      if (read_value()) {
        if (std::max(row_ + height, column + width) > MAX_EXTENT) xml_.stop("cell out of range");
        table_.add(row_, column, text_, width);
        if (height > 1) table_.repeat_row(row_, height);
      }
      column += width;
    }
    row_ += height;
  }

  // Leaves the text of the current cell in `text_`. False when the cell has no value.
  bool read_value() {
    text_.clear();
    const auto type = xml_.attribute("office:value-type");
    if (!type || type == "void") return false;
    if (type == "date" || type == "time" || xml_.attribute("calcext:value-type") == "error") {
      return true;
    }
    if (type == "boolean") {
      const auto value = xml_.attribute("office:boolean-value");
      text_ = cell_text(value == "true" || value == "TRUE" || value == "1");
    } else if (type != "string") {
      const auto number = parse_exactly<double>(xml_.attribute("office:value").value_or(""));
      if (!number) return false;
      text_ = cell_text(*number);
    } else if (const auto value = xml_.attribute("office:string-value")) {
      xml_.append_resolved(text_, *value);
    } else {
      read_paragraphs();
    }
    return true;
  }

  // Comments and drawings in the cell have paragraphs too, but not as direct children.
  void read_paragraphs() {
    bool first = true;
    for (const size_t depth = xml_.depth(); xml_.next_child(depth);) {
      if (xml_.local_name() != "p" && xml_.local_name() != "h") continue;
      if (!std::exchange(first, false)) text_.push_back('\n');
      if (xml_.event() == XmlEvent::Start) read_paragraph();
    }
  }

  void read_paragraph() {
    for (const size_t depth = xml_.depth(); xml_.next() != XmlEvent::Stop;) {
      if (xml_.depth() < depth) return;
      xml_.append_text(text_);
      if (xml_.event() != XmlEvent::Start && xml_.event() != XmlEvent::Empty) continue;
      const auto name = xml_.local_name();
      if (name == "s") append_spaces(count_attribute(":c"));
      if (name == "tab") text_.push_back('\t');
      if (name == "line-break") text_.push_back('\n');
      if (name == "annotation") skip_element();
    }
  }

  void append_spaces(uint64_t count) {
    spaces_ += count;
    const uint64_t earned = (unread_at_start_ - xml_.unread().size()) * SPACES_PER_BYTE;
    if (spaces_ > std::min<uint64_t>(earned + SPARE_SPACES, MAX_TEXT_SIZE)) {
      xml_.stop("too many spaces");
    } else {
      text_.append(count, ' ');
    }
  }

  XmlReader& xml_;
  size_t unread_at_start_;
  DocumentTable table_{DocumentTable::Shape::Grid};
  uint64_t row_ = 0;
  uint64_t spaces_ = 0;
  std::string text_;
};

// All sheets lie in one XML text.
class OdsWorkbook final : public Workbook {
 public:
  explicit OdsWorkbook(Buffer content) : content_(std::move(content)), xml_(content_) {}

  bool has_next_sheet() override {
    while (!on_sheet_ && xml_.next_inside(0)) {
      // A table without a name is the cache of a data link.
      on_sheet_ = xml_.local_name() == "table" && xml_.attribute(":name");
    }
    return on_sheet_;
  }

  Result<DocumentTable> read_next_sheet() override {
    on_sheet_ = false;
    const std::string start_tag = fmt::format("<{} ", xml_.name());
    auto sheet = SheetParser(xml_).parse();
    if (!sheet) {
      // The nesting is lost after an error, so the next sheet is found by its text.
      const auto rest = xml_.unread();
      xml_ = XmlReader(rest.substr(std::min(rest.find(start_tag), rest.size())));
    }
    return sheet;
  }

 private:
  const Buffer content_;
  XmlReader xml_;
  bool on_sheet_ = false;
};

}  // namespace

std::unique_ptr<Workbook> parse_ods_content(Buffer content) {
  return std::make_unique<OdsWorkbook>(std::move(content));
}

OpenedWorkbook open_ods(Source& source) {
  ZOLT_ASSIGN(auto zip, ZipArchive::open(source));
  ZOLT_ASSIGN(const auto type, zip.read("mimetype"));
  if (!std::string_view(type).starts_with("application/vnd.oasis.opendocument.spreadsheet")) {
    return fail("not an OpenDocument spreadsheet");
  }
  return zip.read_text("content.xml").map(parse_ods_content);
}

}  // namespace zolt::document
