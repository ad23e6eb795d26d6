#pragma once

#include <string>

namespace zolt {

// A new ULID: 48 bits of milliseconds since the Unix epoch and 80 random bits, as 26 characters
// of Crockford's base 32. It identifies; it is no secret.
std::string new_ulid_text();

}  // namespace zolt
