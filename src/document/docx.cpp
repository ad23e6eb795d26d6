#include "document/docx.h"

#include <optional>

#include "base/text.h"
#include "document/xml.h"
#include "document/zip.h"

namespace zolt::document {
namespace {

class TableCollector {
 public:
  void start(std::string_view name) {
    if (name == "tc" && row_open_) {
      cell_.clear();
      in_cell_ = true;
    } else if (name == "tr" && table_) {
      table_->discard_row(row_);
      row_open_ = true;
      column_ = 0;
    } else if (name == "tbl") {
      table_.emplace(DocumentTable::Shape::Rows);
      row_ = 0;
    }
  }

  void text(std::string_view raw) {
    if (in_cell_) append_unescaped(cell_, raw);
  }

  void end(std::string_view name) {
    if (name == "tc" && in_cell_) {
      in_cell_ = false;
      if (row_open_ && table_) table_->add(row_, column_++, trim(cell_));
    } else if (name == "tr" && row_open_) {
      row_open_ = false;
      ++row_;
    } else if (name == "tbl" && table_) {
      table_->discard_row(row_);
      table_->finish();
      if (!table_->empty()) completed_.push_back(std::move(*table_));
      table_.reset();
    }
  }

  std::vector<DocumentTable> take_tables() { return std::move(completed_); }

 private:
  std::vector<DocumentTable> completed_;
  std::optional<DocumentTable> table_;
  uint32_t row_ = 0;
  uint32_t column_ = 0;
  bool row_open_ = false;
  bool in_cell_ = false;
  std::string cell_;
};

}  // namespace

Result<DocxTables> read_docx_tables(Source& source) {
  ZOLT_ASSIGN(auto zip, ZipArchive::open(source));
  return zip.read_text("word/document.xml").map(parse_docx_body);
}

DocxTables parse_docx_body(std::string_view body) {
  XmlReader xml(body);
  TableCollector collector;
  while (true) {
    switch (xml.next()) {
      case XmlEvent::Start: collector.start(xml.local_name()); break;
      case XmlEvent::Text: collector.text(xml.raw_text()); break;
      case XmlEvent::End: collector.end(xml.local_name()); break;
      case XmlEvent::Stop: return {collector.take_tables(), xml.error()};
      default: break;
    }
  }
}

}  // namespace zolt::document
