#include "base/ulid.h"

#include <cstdint>
#include <random>
#include <string_view>

#include "base/clock.h"

namespace zolt {
namespace {

std::mt19937_64 seeded_generator() {
  std::random_device source;
  std::seed_seq seed{source(), source(), source(), source()};
  return std::mt19937_64(seed);
}

// Appends the lowest `5 * digits` bits of `value`.
void append_base32(std::string& out, uint64_t value, int digits) {
  constexpr std::string_view ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  while (digits-- > 0) out.push_back(ALPHABET[(value >> (5 * digits)) & 31]);
}

}  // namespace

std::string new_ulid_text() {
  thread_local std::mt19937_64 random = seeded_generator();
  std::string text;
  text.reserve(26);
  append_base32(text, static_cast<uint64_t>(now_ms()), 10);
  append_base32(text, random(), 8);
  append_base32(text, random(), 8);
  return text;
}

}  // namespace zolt
