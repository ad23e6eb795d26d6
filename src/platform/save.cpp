#include "platform/save.h"

#include <xxhash.h>

namespace zolt::platform::temporaries {
namespace {

using Char = Path::value_type;
using Name = std::basic_string<Char>;
using NameView = std::basic_string_view<Char>;

constexpr std::string_view ENDING = ".zolt-new";
constexpr size_t CHECK_DIGITS = 16;
// "~" and the hash of a name that had to be cut.
constexpr size_t CUT_MARK = 1 + CHECK_DIGITS;

void append_hex(Name& to, uint64_t value, size_t digits) {
  for (size_t at = digits; at-- > 0;)
    to += static_cast<Char>("0123456789abcdef"[(value >> (4 * at)) & 15]);
}

// The first `units` of `name`, never ending inside a character.
NameView cut(NameView name, size_t units) {
  if (name.size() <= units) return name;
  if constexpr (sizeof(Char) == 1) {
    while (units > 0 && (static_cast<unsigned char>(name[units]) & 0xC0) == 0x80) --units;
  } else {
    const auto last = static_cast<uint32_t>(name[units - 1]);
    if (last >= 0xD800 && last < 0xDC00) --units;  // the first half of a surrogate pair
  }
  return name.substr(0, units);
}

}  // namespace

Name name_for(NameView name) {
  Name temporary;
  if (name.size() + ENDING.size() <= NAME_LIMIT) {
    temporary = name;
  } else {
    temporary = cut(name, NAME_LIMIT - ENDING.size() - CUT_MARK);
    temporary += Char('~');
    append_hex(temporary, XXH64(name.data(), name.size() * sizeof(Char), 0), CHECK_DIGITS);
  }
  for (const char letter : ENDING) temporary += static_cast<Char>(letter);
  return temporary;
}

}  // namespace zolt::platform::temporaries
