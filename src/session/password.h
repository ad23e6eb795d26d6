// Password hashes. Only a password's first 72 bytes count. Each call takes a good part of a
// second, so hold no lock across it. No error text holds a password or a hash.
#pragma once

#include <string>

#include "base/result.h"

namespace zolt::session {

// bcrypt, version 2b, cost 12, with a fresh salt.
Result<std::string> hash_password(const std::string& password);

// Fails when `hash` is not a bcrypt hash of version 2a, 2b, 2x or 2y.
Result<bool> verify_password(const std::string& password, const std::string& hash);

}  // namespace zolt::session
