// Reading the fields of binary records.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace zolt::document {

// Takes little-endian fields from the front of a byte string. Reading past the end gives zeros and
// marks the reader as failed, so that a record needs only one check, after its last field.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes = {}) : rest_(bytes) {}

  uint8_t u8() { return number<uint8_t>(); }
  uint16_t u16() { return number<uint16_t>(); }
  uint32_t u32() { return number<uint32_t>(); }
  double f64() { return number<double>(); }
  void skip(uint64_t count) { take(count); }

  std::string_view take(uint64_t count) {
    if (count > rest_.size()) {
      mark_failed();
      return {};
    }
    const auto taken = rest_.substr(0, count);
    rest_.remove_prefix(count);
    return taken;
  }

  void mark_failed() {
    failed_ = true;
    rest_ = {};
  }
  bool failed() const { return failed_; }
  size_t remaining() const { return rest_.size(); }

 private:
  template <class Number>
  Number number() {
    static_assert(std::endian::native == std::endian::little);
    Number value{};
    const auto bytes = take(sizeof value);
    if (!bytes.empty()) std::memcpy(&value, bytes.data(), sizeof value);
    return value;
  }

  std::string_view rest_;
  bool failed_ = false;
};

// UTF-8 from little-endian UTF-16, with U+FFFD for each lone surrogate.
std::string decode_utf16(std::string_view bytes);

}  // namespace zolt::document
