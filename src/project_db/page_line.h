// The page-definition language. One line describes one message: a data type, further words, and
// at most one free property text.
//
//   U4 Speed pkg:Pump.Read min:0 property:speed of the pump
//
// Both functions are pure and take valid UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "types/definitions.h"

namespace zolt::project_db {

enum class TokenKind {
  Word,        // the first word, and any from the third on that is no package reference
  Second,      // the second word, whatever it holds
  PackageRef,  // what follows "pkg:" in a word from the third on
  Property,    // all that follows the marker "property:"; always the last token
};

struct Token {
  TokenKind kind;
  std::string text;

  bool operator==(const Token&) const = default;
};

// The tokens of `line` in their order. Every line has an answer, which may be empty.
std::vector<Token> tokenize(std::string_view line);

// The type that a word such as "u4", "CHAR(12)" or "enum.Mode" names, in any letter case.
Result<types::DataType> parse_data_type(std::string_view text);

}  // namespace zolt::project_db
