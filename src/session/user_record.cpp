#include "session/user_record.h"

#include <bit>
#include <concepts>
#include <cstring>

#include "base/text.h"

namespace zolt::session {
namespace {

static_assert(std::endian::native == std::endian::little);

void put(std::string& out, std::integral auto number) {
  out.append(reinterpret_cast<const char*>(&number), sizeof number);
}

void put(std::string& out, const std::string& text) {
  put(out, uint64_t{text.size()});
  out.append(text);
}

bool take(std::string_view& bytes, std::integral auto& number) {
  if (bytes.size() < sizeof number) return false;
  std::memcpy(&number, bytes.data(), sizeof number);
  bytes.remove_prefix(sizeof number);
  return true;
}

bool take(std::string_view& bytes, std::string& text) {
  uint64_t length = 0;
  if (!take(bytes, length) || length > bytes.size()) return false;
  text = bytes.substr(0, length);
  bytes.remove_prefix(length);
  return is_valid_utf8(text);
}

}  // namespace

std::string encode_user(const SessionUser& user) {
  std::string bytes;
  bytes.reserve(36 + user.user_id.size() + user.name.size() + user.password_hash.size());
  put(bytes, user.user_id);
  put(bytes, user.name);
  put(bytes, user.password_hash);
  put(bytes, user.role_level);
  put(bytes, user.created_at);
  return bytes;
}

std::optional<SessionUser> decode_user(std::string_view bytes) {
  SessionUser user;
  const bool whole = take(bytes, user.user_id) && take(bytes, user.name) &&
                     take(bytes, user.password_hash) && take(bytes, user.role_level) &&
                     take(bytes, user.created_at);
  return whole ? std::optional(std::move(user)) : std::nullopt;
}

}  // namespace zolt::session
