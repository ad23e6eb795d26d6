#include "document/workbook/bytes.h"

#include "base/text.h"

namespace zolt::document {

std::string decode_utf16(std::string_view bytes) {
  std::string text;
  for (ByteReader units(bytes); units.remaining() >= 2;) {
    char32_t letter = units.u16();
    if ((letter & 0xFC00) == 0xD800 && (ByteReader(units).u16() & 0xFC00) == 0xDC00) {
      letter = 0x10000 + ((letter & 0x3FF) << 10) + (units.u16() & 0x3FF);
    } else if ((letter & 0xF800) == 0xD800) {
      letter = 0xFFFD;
    }
    append_code_point(text, letter);
  }
  return text;
}

}  // namespace zolt::document
