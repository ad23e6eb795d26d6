/*
 * Reads KEY=VALUE lines and stores the keys that the environment lacks. load_env_text takes the
 * lines in order, parse_assignment splits off the key, and ValueReader resolves quotes, escapes
 * and substitutions in one pass over the rest. The helpers share one convention: they get a view
 * by reference and remove from its front what they consumed. Substitutions ask the environment
 * first and then the values of earlier lines, so the order of the lines matters.
 */
#include "env/env_file.h"

#include <functional>

#include "base/text.h"
#include "base/text_map.h"
#include "logger/log.h"
#include "platform/process.h"

namespace zolt::env {
namespace {

constexpr auto NOWHERE = std::string_view::npos;

// What a name after '$' is replaced by.
using Lookup = std::function<std::string(std::string_view name)>;

// Removes `expected` from the front of `text` if it stands there.
bool take(std::string_view& text, char expected) {
  if (!text.starts_with(expected)) return false;
  text.remove_prefix(1);
  return true;
}

// Removes and returns the longest run of code points at the front of `text` that pass `belongs`.
std::string_view take_while(std::string_view& text, bool (*belongs)(char32_t)) {
  const std::string_view whole = text;
  // Each code point is taken from a copy, and `text` catches up only if it passes. The first one
  // that fails thus stays in `text`.
  for (auto ahead = text; !ahead.empty() && belongs(take_code_point(ahead));) text = ahead;
  return whole.substr(0, whole.size() - text.size());
}

// Removes everything up to and including `closer`, and returns what stood before it.
std::optional<std::string_view> take_through(std::string_view& text, char closer) {
  const auto parts = split_once(text, closer);
  // Without a closer `text` is left as it was.
  if (!parts) return std::nullopt;
  text = parts->second;
  return parts->first;
}

bool starts_key(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool continues_key(char32_t c) { return starts_key(c) || (c >= '0' && c <= '9') || c == '.'; }
bool is_name_part(char32_t c) { return is_alphabetic(c) || is_numeric(c); }
bool is_blank(char32_t c) { return c == ' ' || c == '\t'; }
bool is_empty_or_comment(std::string_view text) { return text.empty() || text.front() == '#'; }

// Removes a key and the white space after it. Empty when `text` does not begin with a key.
std::string_view take_key(std::string_view& text) {
  if (text.empty() || !starts_key(text.front())) return {};
  const std::string_view key = take_while(text, continues_key);
  text = trim_start(text);
  return key;
}

// Reads what follows the '=' of one line. Each step returns false for a broken format.
class ValueReader {
 public:
  // The lookup is held by reference and must outlive the reader.
  ValueReader(std::string_view text, const Lookup& lookup) : rest_(text), lookup_(lookup) {}

  // Can be called only on an expiring reader, as it uses up the text and moves the value out.
  std::optional<std::string> read() && {
    if (is_empty_or_comment(rest_)) return "";
    // A blank ends the value only outside double quotes. Pieces join without a gap: a'b c'"d"
    // gives "ab cd".
    while (!rest_.empty() && (quoted_ || !is_blank(rest_.front()))) {
      if (!read_piece()) return std::nullopt;
    }
    take_while(rest_, is_blank);
    // Only a comment may follow the blanks: "a #b" gives "a" and "a b" is refused. In "a#b" no
    // blank ends the value, so the '#' belongs to it. An open double quote is refused too.
    if (quoted_ || !is_empty_or_comment(rest_)) return std::nullopt;
    return std::move(value_);
  }

 private:
  bool read_piece() {
    // Within double quotes a single quote is an ordinary character, so this test needs the state
    // while the ones below do not.
    if (!quoted_ && take(rest_, '\'')) return read_literal();
    if (take(rest_, '\\')) return read_escape();
    if (take(rest_, '$')) return read_substitution();
    if (take(rest_, '"')) {
      quoted_ = !quoted_;
    } else {
      read_plain();
    }
    return true;
  }

  void read_plain() { append_code_point(value_, take_code_point(rest_)); }

  bool read_literal() {
    const auto literal = take_through(rest_, '\'');
    // Taken as it stands: backslashes and '$' have no meaning between single quotes.
    if (literal) value_ += *literal;
    return literal.has_value();
  }

  bool read_escape() {
    // A backslash at the very end adds nothing. Inside double quotes the line still fails, because
    // read() finds them open.
    if (rest_.empty()) return true;
    if (take(rest_, 'n')) {
      value_ += '\n';
      return true;
    }
    // Apart from 'n', only these characters may be escaped; any other, such as the 't' of "\t",
    // breaks the format.
    if (std::string_view(" \"$'\\").find(rest_.front()) == NOWHERE) return false;
    read_plain();
    return true;
  }

  bool read_substitution() {
    if (take(rest_, '{')) {
      const auto name = take_through(rest_, '}');
      // The result goes straight to the value and is not scanned again, so a '$' or a quote in it
      // stays literal.
      if (name) value_ += lookup_(*name);
      return name.has_value();
    }
    value_ += lookup_(take_while(rest_, is_name_part));
    // What ends a bare name has no special meaning, be it a quote, a backslash or a blank.
    if (!rest_.empty() && rest_.front() != '$') read_plain();
    return true;
  }

  std::string_view rest_;
  const Lookup& lookup_;
  std::string value_;
  bool quoted_ = false;
};

struct Assignment {
  // Points into the line, so it is valid only as long as the loaded bytes.
  std::string_view key;
  std::string value;
};

std::optional<Assignment> parse_assignment(std::string_view line, const Lookup& lookup) {
  std::string_view key = take_key(line);
  // "export A=1" sets A, whereas "export=1" sets a key called export. A bare "export" leaves the
  // key empty and is refused.
  if (key == "export" && !line.starts_with('=')) key = take_key(line);
  if (key.empty() || !take(line, '=')) return std::nullopt;
  auto value = ValueReader(trim_start(line), lookup).read();
  if (!value) return std::nullopt;
  return Assignment{key, *std::move(value)};
}

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    return platform::get_env(name);
  }
  bool set(std::string_view name, std::string_view value) override {
    return platform::set_env(name, value).has_value();
  }
};

}  // namespace

bool load_env_text(std::string_view bytes, Environment& environment) {
  TextMap<std::string> earlier;
  const Lookup lookup = [&](std::string_view name) {
    // With A=1 in the environment and A=2 in the file, a later $A gives 1. The file's value serves
    // when the environment has none or one that is not UTF-8; a name unknown to both becomes
    // empty.
    if (auto value = environment.get(name); value && is_valid_utf8(*value)) return *value;
    const std::string* value = find_value(earlier, name);
    return value != nullptr ? *value : std::string();
  };

  for (std::string_view line : split(bytes, '\n')) {
    if (!is_valid_utf8(line)) return false;
    line = trim(line);
    if (is_empty_or_comment(line)) continue;
    auto assignment = parse_assignment(line, lookup);
    if (!assignment) return false;
    auto& [key, value] = *assignment;
    // A variable that is set but empty counts as set and is kept. For a key given twice, the first
    // line wins in the environment.
    if (!environment.get(key) && !environment.set(key, value)) return false;
    // Comes last because it moves the value away. The entry is recorded even when the environment
    // kept a value of its own.
    earlier.insert_or_assign(std::string(key), std::move(value));
  }
  return true;
}

bool load_env_file(const Path& path) {
  const auto bytes = platform::read_file(path, ENV_FILE_LIMIT);
  if (!bytes) {
    log.warn("Cannot read env file '{}': {}", platform::to_text(path),
             platform::os_error_text(bytes.error()));
    return false;
  }
  // Holds no state: what the load sets belongs to the process and remains after this object is
  // gone.
  ProcessEnvironment process;
  return load_env_text(*bytes, process);
}

}  // namespace zolt::env
