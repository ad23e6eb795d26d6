/*
 * Cuts XML events off the front of one view of the unread input. read_event looks at the first
 * bytes and picks the reader for a tag, a text or a skipped comment; that reader sets the views of
 * the current event and shortens the rest. A start tag pushes its name on a stack and its end tag
 * pops it, and the size of that stack tells next_inside, next_child and read_text when an element
 * has ended. Stop is final, so callers can loop first and ask status() afterwards.
 */
#include "document/xml.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "base/text.h"

namespace zolt::document {
namespace {

constexpr size_t NONE = std::string_view::npos;
// Far beyond any real document; it bounds the memory that the open names take.
constexpr size_t MAX_DEPTH = size_t{1} << 20;

bool is_space(char byte) { return byte == ' ' || byte == '\n' || byte == '\r' || byte == '\t'; }

// Names are too short for a call of memcmp to pay.
bool same_name(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return false;
  for (size_t i = 0; i < left.size(); ++i) {
    if (left[i] != right[i]) return false;
  }
  return true;
}

// The pieces of a tag are too short for a call of memchr to pay.
size_t find_near(std::string_view text, char byte, size_t at) {
  while (at < text.size() && text[at] != byte) ++at;
  return at;
}

std::optional<char32_t> resolve_reference(std::string_view name) {
  if (name == "amp") return '&';
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "quot") return '"';
  if (name == "apos") return '\'';
  if (!name.starts_with('#')) return std::nullopt;
  const bool hex = name.starts_with("#x");
  const char* end = name.data() + name.size();
  uint32_t value = 0;
  const auto parsed = std::from_chars(name.data() + (hex ? 2 : 1), end, value, hex ? 16 : 10);
  // Zero, the surrogates and values beyond the Unicode range are refused. A number that overflows
  // leaves `value` at 0 and fails here too.
  const bool is_scalar = value != 0 && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
  // The digits must reach the end of the name: "#x41" gives 65, while "#", "#x" and "#65a" give
  // nothing.
  if (parsed.ec != std::errc() || parsed.ptr != end || !is_scalar) return std::nullopt;
  return value;
}

}  // namespace

bool append_unescaped(std::string& out, std::string_view raw) {
  const size_t size_before = out.size();
  // Each round handles one reference and drops it from `raw`: "a&lt;b" appends "a", then '<', and
  // leaves "b" for the append after the loop.
  for (size_t start = 0; (start = raw.find('&')) != NONE;) {
    const size_t end = raw.find(';', start);
    const auto letter =
        end == NONE ? std::nullopt : resolve_reference(raw.substr(start + 1, end - start - 1));
    if (!letter) {
      // Takes back the pieces that earlier rounds appended, so that a failure leaves `out` as it
      // was.
      out.resize(size_before);
      return false;
    }
    out.append(raw, 0, start);
    append_code_point(out, *letter);
    raw.remove_prefix(end + 1);
  }
  out.append(raw);
  return true;
}

XmlEvent XmlReader::next() {
  if (event_ != XmlEvent::Stop) event_ = read_event();
  return event_;
}

bool XmlReader::next_inside(size_t depth) {
  // The depth is tested before the read. Once the element's end tag is popped, the stack is
  // smaller than `depth` and nothing behind the element is consumed.
  while (open_.size() >= depth && next() != XmlEvent::Stop) {
    if (event_ == XmlEvent::Start || event_ == XmlEvent::Empty) return true;
  }
  return false;
}

bool XmlReader::next_child(size_t depth) {
  while (next_inside(depth)) {
    // Deeper descendants are passed over here. Inside an element at depth 2, a child counts as 3
    // whether it is a Start, which is on the stack, or an Empty, for which depth() adds one.
    if (this->depth() == depth + 1) return true;
  }
  return false;
}

void XmlReader::read_text(std::string& out) {
  // The depth is taken once, before next() changes the event it depends on. Text of nested
  // elements is included.
  for (const size_t inside = depth(); open_.size() >= inside && next() != XmlEvent::Stop;) {
    append_text(out);
  }
}

void XmlReader::append_text(std::string& out) {
  if (event_ == XmlEvent::CData) out.append(text_);
  if (event_ == XmlEvent::Text) append_resolved(out, text_);
}

void XmlReader::append_resolved(std::string& out, std::string_view raw) {
  while (true) {
    // Line ends are split off before references are resolved, so a carriage return written as
    // "&#13;" survives. Of "\r\n" only the '\r' is dropped; a lone '\r' becomes '\n'.
    const size_t line_end = raw.find('\r');
    if (!append_unescaped(out, raw.substr(0, line_end))) stop("bad reference");
    if (line_end == NONE) return;
    raw.remove_prefix(line_end + 1);
    if (!raw.starts_with('\n')) out.push_back('\n');
  }
}

std::optional<std::string_view> XmlReader::attribute(std::string_view name) const {
  const std::string_view all = attributes_;
  for (size_t at = 0; at < all.size();) {
    while (at < all.size() && is_space(all[at])) ++at;
    size_t key_end = at;
    while (key_end < all.size() && all[key_end] != '=' && !is_space(all[key_end])) ++key_end;
    size_t open = key_end;
    while (open < all.size() && all[open] != '"' && all[open] != '\'') ++open;
    // No further value follows. The '/' of a self-closing tag is still part of `attributes_` and
    // ends the search here.
    if (open == all.size()) break;
    const size_t close = find_near(all, all[open], open + 1);
    const auto key = all.substr(at, key_end - at);
    // ":id" matches "r:id" but not a plain "id". The first match wins, and `name` must not be
    // empty because its first byte is read.
    if (name[0] == ':' ? key.ends_with(name) : same_name(key, name)) {
      return all.substr(open + 1, close - open - 1);
    }
    at = close + 1;
  }
  return std::nullopt;
}

XmlEvent XmlReader::stop(std::string_view error) {
  if (error_.empty()) error_ = error;
  // The event is set here as well as returned, because append_resolved calls this outside of
  // next() and drops the result.
  return event_ = XmlEvent::Stop;
}

Result<> XmlReader::status() const {
  if (!error_.empty()) return fail("invalid XML: {}", error_);
  // Before Stop, open elements are normal, so a reader that is still under way reports success.
  if (event_ == XmlEvent::Stop && !open_.empty()) return fail("invalid XML: it ends too early");
  return {};
}

XmlEvent XmlReader::read_event() {
  while (!rest_.empty()) {
    if (rest_[0] != '<') {
      text_ = rest_.substr(0, rest_.find('<'));
      rest_.remove_prefix(text_.size());
      return XmlEvent::Text;
    }
    // A lone '<' at the end of the input gets '\0' and goes to read_start_tag, which reports the
    // unclosed tag.
    const char kind = rest_.size() > 1 ? rest_[1] : '\0';
    if (kind == '/') return read_end_tag();
    if (kind != '!' && kind != '?') return read_start_tag();
    // Must come before the declarations, which also begin with "<!".
    if (rest_.starts_with("<![CDATA[")) {
      return take_through(9, "]]>") ? XmlEvent::CData : stop("CDATA section is not closed");
    }
    // These pieces yield no event and the loop goes on. A comment in the middle of a text
    // therefore splits it into two Text events.
    const bool closed = kind == '?'                 ? take_through(2, "?>")
                        : rest_.starts_with("<!--") ? take_through(4, "-->")
                                                    : skip_declaration();
    if (!closed) return stop("comment or declaration is malformed");
  }
  return XmlEvent::Stop;
}

XmlEvent XmlReader::read_start_tag() {
  // A copy of the view, which keeps its offsets when `rest_` is shortened below.
  const std::string_view tag = rest_;
  const size_t name_end = read_name(1);
  size_t end = name_end;
  for (; end < tag.size() && tag[end] != '>'; ++end) {
    // Jumps to the closing quote, so the '>' in <a b="x>y"> does not end the tag.
    if (tag[end] == '"' || tag[end] == '\'') end = find_near(tag, tag[end], end + 1);
  }
  // After an unclosed quote `end` is one past the size, hence the comparison with >=.
  if (end >= tag.size()) return stop("tag is not closed");
  attributes_ = tag.substr(name_end, end - name_end);
  rest_.remove_prefix(end + 1);
  // An Empty element never enters the stack, as no end tag will come to pop it.
  if (tag[end - 1] == '/') return XmlEvent::Empty;
  if (open_.size() == MAX_DEPTH) return stop("elements are nested too deeply");
  open_.push_back(name_);
  return XmlEvent::Start;
}

XmlEvent XmlReader::read_end_tag() {
  size_t end = read_name(2);
  while (end < rest_.size() && is_space(rest_[end])) ++end;
  if (end == rest_.size() || rest_[end] != '>') return stop("end tag is not closed");
  if (open_.empty()) return stop(fmt::format("</{:.80}> has no start tag", name_));
  if (!same_name(open_.back(), name_)) {
    return stop(fmt::format("expected </{:.80}>, found </{:.80}>", open_.back(), name_));
  }
  // Popped before End is returned, so depth() then gives the depth of the parent.
  open_.pop_back();
  rest_.remove_prefix(end + 1);
  return XmlEvent::End;
}

// Returns where the name ends.
size_t XmlReader::read_name(size_t start) {
  const std::string_view tag = rest_;
  size_t local_start = start;
  size_t end = start;
  for (; end < tag.size(); ++end) {
    const char byte = tag[end];
    // No byte tested below is greater than '>', so letters pass with a single comparison.
    if (byte > '>') continue;
    if (byte == '>' || byte == '/' || is_space(byte)) break;
    // Only the first colon ends the prefix: "a:b:c" has the local name "b:c".
    if (byte == ':' && local_start == start) local_start = end + 1;
  }
  name_ = {tag.data() + start, end - start};
  local_name_ = {tag.data() + local_start, end - local_start};
  return end;
}

bool XmlReader::take_through(size_t start, std::string_view terminator) {
  // The search begins behind the opening mark, so "<!-->" is not closed by its own dashes. On
  // failure `rest_` stays unchanged.
  const size_t end = rest_.find(terminator, start);
  if (end == NONE) return false;
  text_ = rest_.substr(start, end - start);
  rest_.remove_prefix(end + terminator.size());
  return true;
}

// A document type may hold further declarations, each in angle brackets of its own.
bool XmlReader::skip_declaration() {
  if (!rest_.starts_with("<!DOCTYPE") && !rest_.starts_with("<!doctype")) return false;
  // The first byte is '<', so the count is 1 before a '>' can lower it. <!DOCTYPE a [<!ENTITY b
  // "c">]> counts 1, 2, 1, 0.
  size_t nesting = 0;
  for (size_t at = 0; at < rest_.size(); ++at) {
    const char byte = rest_[at];
    if (rest_.substr(at).starts_with("<!--")) {
      // Lands on the last byte of "-->", which the loop then steps over. The limit keeps a failed
      // search from wrapping around when 2 is added. Comments come before quotes because an
      // apostrophe in one opens no string.
      at = std::min(rest_.find("-->", at), rest_.size()) + 2;
    } else if (byte == '"' || byte == '\'') {
      at = find_near(rest_, byte, at + 1);
    } else if (byte == '<') {
      ++nesting;
    } else if (byte == '>' && --nesting == 0) {
      rest_.remove_prefix(at + 1);
      return true;
    }
  }
  return false;
}

}  // namespace zolt::document
