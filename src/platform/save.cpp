#include "platform/save.h"

#include <xxhash.h>

namespace zolt::platform::temporaries {
namespace {

using Char = Path::value_type;
using Name = std::basic_string<Char>;
using NameView = std::basic_string_view<Char>;

constexpr std::string_view ENDING = ".tmp";
constexpr size_t TAG_DIGITS = 16;
constexpr size_t CHECK_DIGITS = 8;
// ".", the tag, the check and the ending.
constexpr size_t SUFFIX = 1 + TAG_DIGITS + CHECK_DIGITS + ENDING.size();
// "~" and the hash of a name that had to be cut.
constexpr size_t CUT_MARK = 1 + CHECK_DIGITS;

uint64_t hash_of(NameView name, uint64_t seed) {
  return XXH64(name.data(), name.size() * sizeof(Char), seed);
}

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

// What every new file beside `name` begins with.
Name stem_of(NameView name) {
  if (name.size() + SUFFIX <= NAME_LIMIT) return Name(name);
  Name stem(cut(name, NAME_LIMIT - SUFFIX - CUT_MARK));
  stem += Char('~');
  append_hex(stem, hash_of(name, 0), CHECK_DIGITS);
  return stem;
}

// Ties a tag to the name it was made for, so that another file's name never passes for it.
uint64_t check_of(NameView name, uint64_t tag) { return hash_of(name, tag) & 0xFFFFFFFF; }

bool read_hex(NameView digits, uint64_t& value) {
  value = 0;
  for (const Char digit : digits) {
    const int nibble = digit >= '0' && digit <= '9'   ? digit - '0'
                       : digit >= 'a' && digit <= 'f' ? digit - 'a' + 10
                                                      : -1;
    if (nibble < 0) return false;
    value = value << 4 | static_cast<uint64_t>(nibble);
  }
  return true;
}

}  // namespace

Name name_for(NameView name, uint64_t tag) {
  Name temporary = stem_of(name);
  temporary += Char('.');
  append_hex(temporary, tag, TAG_DIGITS);
  append_hex(temporary, check_of(name, tag), CHECK_DIGITS);
  for (const char letter : ENDING) temporary += static_cast<Char>(letter);
  return temporary;
}

bool is_name_for(NameView name, NameView candidate) {
  const Name stem = stem_of(name);
  if (candidate.size() != stem.size() + SUFFIX || !candidate.starts_with(stem)) return false;
  candidate.remove_prefix(stem.size());
  for (size_t at = 0; at < ENDING.size(); ++at) {
    if (candidate[SUFFIX - ENDING.size() + at] != static_cast<Char>(ENDING[at])) return false;
  }
  uint64_t tag = 0;
  uint64_t check = 0;
  return candidate[0] == Char('.') && read_hex(candidate.substr(1, TAG_DIGITS), tag) &&
         read_hex(candidate.substr(1 + TAG_DIGITS, CHECK_DIGITS), check) &&
         check == check_of(name, tag);
}

}  // namespace zolt::platform::temporaries
