// A pull tokenizer for the XML inside documents. It checks only that tags are closed by their own
// name, resolves references only on request, and never looks into a document type.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zolt::document {

enum class XmlEvent {
  Start,
  End,
  Empty,  // a self-closing element
  Text,
  CData,
  Stop,  // the end of the input or an error; every later event is the same
};

// Every view that it hands out points into the input, which must outlive it.
class XmlReader {
 public:
  explicit XmlReader(std::string_view input) : rest_(input) {}

  XmlEvent next();
  // Moves to the next Start or Empty element, however deep, inside the element that is open at
  // `depth`. Returns false once that element has ended. Depth 0 is the whole input.
  bool next_inside(size_t depth);
  // The same for the direct children of that element.
  bool next_child(size_t depth);
  // The argument for these two that looks into the current element. After an Empty element they
  // find nothing and read nothing.
  size_t depth() const { return open_.size() + (event_ == XmlEvent::Empty ? 1 : 0); }
  // Appends the text inside the current element and moves to its end.
  void read_text(std::string& out);
  // Appends the current Text or CData, with line ends as LF. A bad reference is an error.
  void append_text(std::string& out);
  // The same for a text that has passed already, or an attribute's value.
  void append_resolved(std::string& out, std::string_view raw);

  XmlEvent event() const { return event_; }
  // Of the current element: its name as written, and without its prefix.
  std::string_view name() const { return name_; }
  std::string_view local_name() const { return local_name_; }
  // The raw value of one of its attributes. A name like ":id" stands for any prefix.
  std::optional<std::string_view> attribute(std::string_view name) const;
  // The current Text or CData as written.
  std::string_view raw_text() const { return text_; }
  std::string_view unread() const { return rest_; }

  // Stops reading. The first error stays.
  XmlEvent stop(std::string_view error);
  // Empty while there is none.
  const std::string& error() const { return error_; }
  // Fails after an error, or when the input ended inside an element.
  Result<> status() const;

 private:
  XmlEvent read_event();
  XmlEvent read_start_tag();
  XmlEvent read_end_tag();
  size_t read_name(size_t start);
  bool take_through(size_t start, std::string_view terminator);
  bool skip_declaration();

  std::string_view rest_;
  XmlEvent event_ = XmlEvent::Text;
  std::string_view name_;
  std::string_view local_name_;
  std::string_view attributes_;
  std::string_view text_;
  std::vector<std::string_view> open_;
  std::string error_;
};

// Appends `raw` with its predefined entities and character references resolved. When one cannot be
// resolved, appends nothing and returns false.
bool append_unescaped(std::string& out, std::string_view raw);

}  // namespace zolt::document
