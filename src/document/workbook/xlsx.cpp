// The XML parts of an Office Open XML workbook (ECMA-376).
#include "base/text.h"
#include "document/workbook/bytes.h"
#include "document/workbook/package.h"
#include "document/xml.h"

namespace zolt::document {
namespace {

// A reader that stands on the root element, or has stopped.
XmlReader open_part(std::string_view part) {
  XmlReader xml(part);
  if (!is_valid_utf8(part)) xml.stop("not UTF-8");
  if (!xml.next_inside(0)) xml.stop("no root element");
  return xml;
}

// Calls `visit` on each direct child of the current element that has the local name `name`.
template <class Visit>
void for_each_child(XmlReader& xml, std::string_view name, Visit&& visit) {
  for (const size_t depth = xml.depth(); xml.next_child(depth);) {
    if (xml.local_name() == name) visit();
  }
}

uint32_t number_attribute(const XmlReader& xml, std::string_view name) {
  const auto text = xml.attribute(name);
  return text ? parse_exactly<uint32_t>(*text).value_or(0) : 0;
}

// Takes one escape like "_x000D_" from the front of `text` and appends its UTF-16 unit.
bool take_escape(std::string_view& text, std::string& units) {
  if (text.size() < 7 || !text.starts_with("_x") || text[6] != '_') return false;
  uint16_t unit = 0;
  if (std::from_chars(&text[2], &text[6], unit, 16).ptr != &text[6]) return false;
  units.append({static_cast<char>(unit), static_cast<char>(unit >> 8)});
  text.remove_prefix(7);
  return true;
}

// Characters that XML cannot hold are stored as escapes.
void decode_escapes(std::string& text) {
  if (!contains(text, "_x")) return;
  std::string decoded;
  for (std::string_view rest = text; !rest.empty();) {
    std::string units;
    while (take_escape(rest, units)) continue;
    decoded.append(decode_utf16(units));
    if (!rest.empty()) append_code_point(decoded, take_code_point(rest));
  }
  text = std::move(decoded);
}

// Joins the runs of a string item. Its phonetic reading (rPh) is no part of the text.
void read_string_item(XmlReader& xml, std::string& text) {
  text.clear();
  for (const size_t depth = xml.depth(); xml.next_child(depth);) {
    if (xml.local_name() == "t") {
      xml.read_text(text);
    } else if (xml.local_name() == "r") {
      for_each_child(xml, "t", [&] { xml.read_text(text); });
    }
  }
  decode_escapes(text);
}

Result<std::vector<std::string>> parse_workbook(std::string_view part) {
  XmlReader xml = open_part(part);
  if (xml.local_name() != "workbook") return fail("the archive holds no xlsx workbook");
  std::vector<std::string> ids;
  for_each_child(xml, "sheets", [&] {
    for_each_child(xml, "sheet", [&] { ids.emplace_back(xml.attribute(":id").value_or("")); });
  });
  ZOLT_TRY(xml.status());
  return ids;
}

Result<> parse_styles(std::string_view part, SharedParts& shared) {
  XmlReader xml = open_part(part);
  for (const size_t depth = xml.depth(); xml.next_child(depth);) {
    if (xml.local_name() == "numFmts") {
      for_each_child(xml, "numFmt", [&] {
        std::string code;
        xml.append_resolved(code, xml.attribute("formatCode").value_or(""));
        shared.define_format(number_attribute(xml, "numFmtId"), code);
      });
    } else if (xml.local_name() == "cellXfs") {
      for_each_child(xml, "xf", [&] { shared.add_style(number_attribute(xml, "numFmtId")); });
    }
  }
  return xml.status();
}

Result<> parse_strings(std::string_view part, SharedParts& shared) {
  XmlReader xml = open_part(part);
  std::string text;
  for_each_child(xml, "si", [&] {
    read_string_item(xml, text);
    shared.add_string(text);
  });
  return xml.status();
}

class SheetParser {
 public:
  SheetParser(std::string_view part, const SharedParts& shared)
      : xml_(open_part(part)), shared_(shared) {
    constexpr size_t USUAL_CELL_SIZE = 28;
    table_.reserve(part.size() / USUAL_CELL_SIZE);
  }

  Result<DocumentTable> parse() {
    for_each_child(xml_, "sheetData", [&] { for_each_child(xml_, "row", [&] { read_row(); }); });
    ZOLT_TRY(xml_.status());
    table_.finish();
    return std::move(table_);
  }

 private:
  // A row or a cell that does not name its place follows the one before it.
  void read_row() {
    if (const auto number = xml_.attribute("r")) move_to_row(*number);
    column_ = 0;
    for_each_child(xml_, "c", [&] {
      if (const auto reference = xml_.attribute("r")) move_to_cell(*reference);
      read_cell();
      ++column_;
    });
    ++row_;
  }

  void move_to_row(std::string_view digits) {
    const uint32_t number = parse_exactly<uint32_t>(digits).value_or(0);
    if (number == 0) xml_.stop("bad row number");
    row_ = number - 1;
  }

  void move_to_cell(std::string_view reference) {
    constexpr size_t MAX_LETTERS = 6;  // as many as fit into 32 bits
    uint32_t number = 0;
    size_t letters = 0;
    for (; letters < reference.size() && letters < MAX_LETTERS; ++letters) {
      const int letter = reference[letters] | 0x20;
      if (letter < 'a' || letter > 'z') break;
      number = number * 26 + (letter - 'a' + 1);
    }
    if (letters == 0) xml_.stop("bad cell reference");
    column_ = number - 1;
    move_to_row(reference.substr(letters));
  }

  void read_cell() {
    const auto type = xml_.attribute("t").value_or("n");
    const uint32_t style = type == "n" ? number_attribute(xml_, "s") : 0;
    for (const size_t depth = xml_.depth(); xml_.next_child(depth);) {
      if (xml_.local_name() == "is") {
        read_string_item(xml_, text_);
        add(text_);
      } else if (xml_.local_name() == "v" && type != "inlineStr") {
        text_.clear();
        xml_.read_text(text_);
        add_value(type, style);
      }
    }
  }

  void add_value(std::string_view type, uint32_t style) {
    if (type == "str") {
      decode_escapes(text_);
      return add(text_);
    }
    const auto value = trim(text_);
    if (value.empty()) return;
    if (type == "s") {
      const auto text = shared_.string(parse_exactly<uint32_t>(value).value_or(UINT32_MAX));
      if (!text) xml_.stop("no such shared string");
      table_.add_borrowed(row_, column_, text.value_or(""));
    } else if (type == "b") {
      add(cell_text(value != "0" && value != "false"));
    } else if (type == "e" || type == "d") {
      add("");
    } else if (is_cell_text(value)) {
      add(shared_.is_date_style(style) ? std::string_view() : value);
    } else if (const auto number = parse_exactly<double>(value)) {
      add(shared_.number_text(*number, style));
    } else {
      add(text_);
    }
  }

  void add(std::string_view text) { table_.add(row_, column_, text); }

  XmlReader xml_;
  const SharedParts& shared_;
  DocumentTable table_{DocumentTable::Shape::Grid};
  uint32_t row_ = 0;
  uint32_t column_ = 0;
  std::string text_;
};

Result<DocumentTable> parse_sheet(std::string_view part, const SharedParts& shared) {
  return SheetParser(part, shared).parse();
}

}  // namespace

const PackageFormat XLSX_FORMAT = {"xl/workbook.xml", parse_workbook, parse_styles, parse_strings,
                                   parse_sheet};

}  // namespace zolt::document
