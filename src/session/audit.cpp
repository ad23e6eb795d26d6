#include "session/audit.h"

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/evp.h>

#include "base/clock.h"
#include "base/guarded.h"
#include "base/text.h"
#include "grpc_client/audit_log.h"
#include "lifetime/lifetime.h"
#include "platform/process.h"
#include "platform/save.h"

namespace zolt::session {
namespace {

using AuditKey = std::array<uint8_t, 32>;
constexpr int NONCE_BYTES = 12;
constexpr int TAG_BYTES = 16;

constinit Global<std::optional<AuditKey>> AUDIT_KEY;

Result<AuditKey> key_of(const std::string& bytes) {
  AuditKey key;
  if (bytes.size() < key.size()) return fail("audit.key is too short");
  std::memcpy(key.data(), bytes.data(), key.size());
  return key;
}

Result<AuditKey> read_or_create_key(const Path& path) {
  // A longer file is taken as well: its first bytes are the key.
  auto bytes = platform::read_file_start(path, AuditKey().size());
  if (!bytes && bytes.error() == std::errc::no_such_file_or_directory) {
    AuditKey key;
    if (!platform::fill_random(key)) return fail("Failed to write audit.key");
    // The file appears whole or not at all, so that a kill never leaves a short key for good.
    const auto made =
        platform::create_whole_file(path, {reinterpret_cast<const char*>(key.data()), key.size()});
    if (!made) return fail("Failed to write audit.key");
    if (*made) return key;
    // Another start made it meanwhile: its key is the one in use.
    bytes = platform::read_file_start(path, AuditKey().size());
  }
  if (!bytes) return fail("Failed to read audit.key");
  return key_of(*bytes);
}

// Nonce, ciphertext and tag.
std::optional<std::vector<uint8_t>> seal(const AuditKey& key, std::string_view plaintext) {
  std::vector<uint8_t> sealed(NONCE_BYTES + plaintext.size() + TAG_BYTES);
  uint8_t* const nonce = sealed.data();
  uint8_t* const ciphertext = nonce + NONCE_BYTES;
  uint8_t* const tag = ciphertext + plaintext.size();
  lifetime::start();
  const std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> cipher(EVP_CIPHER_CTX_new(),
                                                                          EVP_CIPHER_CTX_free);
  int written = 0;
  const bool done =
      cipher && platform::fill_random({nonce, NONCE_BYTES}) &&
      EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
      EVP_EncryptUpdate(cipher.get(), ciphertext, &written,
                        reinterpret_cast<const uint8_t*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(cipher.get(), tag, &written) == 1 &&
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, TAG_BYTES, tag) == 1;
  return done ? std::optional(std::move(sealed)) : std::nullopt;
}

std::string base64(const std::vector<uint8_t>& bytes) {
  std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');  // OpenSSL adds a NUL
  text.resize(EVP_EncodeBlock(reinterpret_cast<uint8_t*>(text.data()), bytes.data(),
                              static_cast<int>(bytes.size())));
  return text;
}

}  // namespace

Result<> load_audit_key(const Path& file) {
  return read_or_create_key(file).map([](const AuditKey& key) { AUDIT_KEY.set(key); });
}

void forget_audit_key() { AUDIT_KEY.set(std::nullopt); }

std::string encrypt_audit_field(std::string_view plaintext) {
  const auto key = AUDIT_KEY.get();
  if (!key) return "[NO_KEY]";
  const auto sealed = seal(*key, plaintext);
  return sealed ? base64(*sealed) : "[ENCRYPT_FAIL]";
}

AuditDetails& AuditDetails::key(std::string_view key) {
  if (json_.size() > 1) json_ += ',';
  append_json_string(json_, key);
  json_ += ':';
  return *this;
}

AuditDetails& AuditDetails::text(std::string_view key, std::string_view value) {
  // An error text may quote bytes of a damaged file.
  this->key(key);
  append_json_string_lossy(json_, value);
  return *this;
}

AuditDetails& AuditDetails::number(std::string_view key, int64_t value) {
  this->key(key).json_ += std::to_string(value);
  return *this;
}

AuditDetails& AuditDetails::flag(std::string_view key, bool value) {
  this->key(key).json_ += value ? "true" : "false";
  return *this;
}

AuditDetails& AuditDetails::null(std::string_view key) {
  this->key(key).json_ += "null";
  return *this;
}

void send_audit_event(std::string_view action, AuditDetails details) {
  grpc_client::record_audit_log_async(now_ms() / 1000, std::string(action),
                                      std::move(details).json());
}

}  // namespace zolt::session
