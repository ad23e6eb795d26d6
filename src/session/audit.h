// Audit records for the server, and the key that encrypts the passwords in them.
#pragma once

#include <string>
#include <string_view>

#include "base/folders.h"
#include "base/result.h"

namespace zolt::session {

// Reads the key from `file`, or makes a new one there when the file does not exist.
Result<> load_audit_key(const Path& file);
void forget_audit_key();

// Base64 of nonce, AES-256-GCM ciphertext and tag; "[NO_KEY]" or "[ENCRYPT_FAIL]" otherwise.
std::string encrypt_audit_field(std::string_view plaintext);

// The details of a record: a compact JSON object, with its members in the order in which they are
// added and its texts made valid. Built as text (append_json_string_lossy says why).
class AuditDetails {
 public:
  AuditDetails& text(std::string_view key, std::string_view value);
  AuditDetails& number(std::string_view key, int64_t value);
  AuditDetails& flag(std::string_view key, bool value);
  AuditDetails& null(std::string_view key);

  std::string json() && { return std::move(json_.append("}")); }

 private:
  AuditDetails& key(std::string_view key);

  std::string json_ = "{";
};

// Makes the record for the server and returns at once; the records are started as calls of their
// own in the order of these calls, and none waits for the answer to another. Call it when the
// event happens, before the host hears of the event through a callback or a log line, so that
// whatever the host does in there comes after it in the trail. A record that cannot be sent is
// dropped.
void send_audit_event(std::string_view action, AuditDetails details);

}  // namespace zolt::session
