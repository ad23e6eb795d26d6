#include "base/float_text.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <string_view>

namespace zolt {
namespace {

// The fixed format of `to_chars` writes a large value exactly, not with its shortest digits, so
// the digits come from the scientific format and the point is placed here.
template <class Float>
void append_shortest(std::string& out, Float value) {
  if (std::isnan(value)) return void(out.append("NaN"));
  if (std::signbit(value)) out.push_back('-');
  if (std::isinf(value)) return void(out.append("inf"));

  char buffer[32];  // "d[.ddd]e±dd[d]"
  const char* end =
      std::to_chars(buffer, std::end(buffer), std::abs(value), std::chars_format::scientific).ptr;
  const char* mark = end[-4] == 'e' ? end - 4 : end - 5;
  size_t exponent = 0;
  std::from_chars(mark + 2, end, exponent);
  const char first = buffer[0];
  const std::string_view rest(buffer[1] == '.' ? buffer + 2 : mark, mark);

  if (mark[1] == '-') {
    out.append("0.").append(exponent - 1, '0').append(1, first).append(rest);
    return;
  }
  out.push_back(first);
  if (rest.size() <= exponent) {
    out.append(rest).append(exponent - rest.size(), '0');
  } else {
    out.append(rest.substr(0, exponent)).append(1, '.').append(rest.substr(exponent));
  }
}

}  // namespace

void append_float(std::string& out, float value) { append_shortest(out, value); }

void append_float(std::string& out, double value) { append_shortest(out, value); }

}  // namespace zolt
