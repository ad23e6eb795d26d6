// Any line gives tokens that are valid text, in the order that the language promises.
#include "project_db/page_line.h"

#include <cstdint>
#include <cstdlib>

#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zolt::project_db::TokenKind;
  // Converted first, so invalid UTF-8 in a token can only come from the tokenizer, such as a cut
  // inside a character.
  const std::string line = zolt::utf8_lossy({reinterpret_cast<const char*>(data), size});
  const auto tokens = zolt::project_db::tokenize(line);
  for (size_t i = 0; i < tokens.size(); ++i) {
    const auto& [kind, text] = tokens[i];
    // Property may stand only last, and Second exactly at index 1: of two tokens the latter may be
    // either, of three the middle must be Second.
    const bool placed = kind == TokenKind::Property ? i + 1 == tokens.size()
                                                    : (kind == TokenKind::Second) == (i == 1);
    if (!placed || !zolt::is_valid_utf8(text) || !zolt::contains(line, text)) std::abort();
    static_cast<void>(zolt::project_db::parse_data_type(text));
  }
  return 0;
}
