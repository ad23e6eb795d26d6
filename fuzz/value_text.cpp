// A value's text, written and read back, gives the same bytes; any bytes read as text of any type
// without a fault; and a float is never shown with an exponent.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/text.h"
#include "memory/codec.h"

namespace {

using zolt::memory::TypeCode;

bool is_nan_bytes(TypeCode code, const std::string& bytes) {
  if (code == TypeCode::F32 && bytes.size() == 4) {
    float value;
    std::memcpy(&value, bytes.data(), 4);
    return std::isnan(value);
  }
  if (code == TypeCode::F64 && bytes.size() == 8) {
    double value;
    std::memcpy(&value, bytes.data(), 8);
    return std::isnan(value);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto code = static_cast<TypeCode>(data[0]);
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string shown;
  zolt::memory::append_value_text(shown, code, input);
  if (!zolt::is_valid_utf8(shown)) std::abort();
  const bool is_float = code == TypeCode::F32 || code == TypeCode::F64;
  if (is_float && shown.find_first_of("eE") != std::string::npos) std::abort();

  const auto bytes = zolt::memory::encode_value(code, input);
  if (!bytes || code == TypeCode::Text || code == TypeCode::OtherText) return 0;
  std::string again;
  zolt::memory::append_value_text(again, code, *bytes);
  const auto round_trip = zolt::memory::encode_value(code, again);
  if (!round_trip) std::abort();
  if (*round_trip != *bytes && !is_nan_bytes(code, *bytes)) std::abort();
  return 0;
}
