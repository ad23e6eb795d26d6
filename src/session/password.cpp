#include "session/password.h"

#include <openssl/crypto.h>

#include "platform/process.h"
#include "session/xcrypt.h"

namespace zolt::session {
namespace {

constexpr unsigned COST = 12;
constexpr size_t HASH_LENGTH = 60;

// `setting` is a hash, or its leading version, cost and salt.
Result<std::string> bcrypt(const std::string& password, const std::string& setting) {
  uint8_t hash[CRYPT_OUTPUT_SIZE] = {};
  alignas(16) uint8_t scratch[ALG_SPECIFIC_SIZE];
  crypt_bcrypt_rn(password.c_str(), password.size(), setting.c_str(), setting.size(), hash,
                  sizeof hash, scratch, sizeof scratch);
  OPENSSL_cleanse(scratch, sizeof scratch);
  if (hash[0] == 0) return fail("Invalid hash");
  return reinterpret_cast<const char*>(hash);
}

}  // namespace

Result<std::string> hash_password(const std::string& password) {
  uint8_t salt[16];
  ZOLT_TRY(platform::fill_random(salt).map_error(platform::error_text));
  uint8_t setting[CRYPT_OUTPUT_SIZE] = {};
  gensalt_bcrypt_rn(COST, salt, sizeof salt, setting, sizeof setting);
  return bcrypt(password, reinterpret_cast<const char*>(setting));
}

Result<bool> verify_password(const std::string& password, const std::string& hash) {
  if (hash.size() != HASH_LENGTH) return fail("Invalid hash");
  ZOLT_ASSIGN(const std::string computed, bcrypt(password, hash));
  return CRYPTO_memcmp(computed.data(), hash.data(), HASH_LENGTH) == 0;
}

}  // namespace zolt::session
