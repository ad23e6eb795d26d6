// A user as the auth database stores it: three texts, each behind its 64-bit length, then the two
// numbers. All little-endian, without gaps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zolt::session {

struct SessionUser {
  std::string user_id;
  std::string name;
  std::string password_hash;
  int32_t role_level = 0;
  int64_t created_at = 0;  // seconds since the Unix epoch

  bool operator==(const SessionUser&) const = default;
};

std::string encode_user(const SessionUser& user);
// Nothing when the bytes end early or a text is not UTF-8. Trailing bytes are ignored.
std::optional<SessionUser> decode_user(std::string_view bytes);

}  // namespace zolt::session
