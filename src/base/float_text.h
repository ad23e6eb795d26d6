// The one text form of floating-point numbers: the shortest digits that read back as the same
// value at its own width, never with an exponent. "1.5", "100", "-0", "0.00001", "NaN", "-inf".
#pragma once

#include <string>

namespace zolt {

void append_float(std::string& out, float value);
void append_float(std::string& out, double value);

}  // namespace zolt
