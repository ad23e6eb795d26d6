#include "session/users.h"

#include "base/clock.h"
#include "base/text.h"
#include "logger/log.h"
#include "session/audit.h"
#include "session/auth_db.h"
#include "session/password.h"

namespace zolt::session {
namespace {

// The record goes before the line that tells the host of a success.
Result<> audited(std::string_view action, AuditDetails details, Result<> outcome,
                 const std::string& success_line) {
  details.flag("success", outcome.has_value());
  if (outcome) {
    details.null("error");
  } else {
    details.text("error", outcome.error());
  }
  send_audit_event(action, std::move(details));
  if (outcome) log.info("{}", success_line);
  return outcome;
}

// Hashing runs without the database's lock, so each of the next two checks again as it writes.

Result<> create_user(const std::string& user_id, const std::string& password,
                     const std::string& name, int32_t role_level) {
  const UserCheck is_free = [&](const std::optional<SessionUser>& stored) -> Result<> {
    if (stored) return fail("User already exists: {}", user_id);
    return {};
  };
  ZOLT_TRY(load_user(user_id).and_then(is_free));
  const auto hash = hash_password(password);
  if (!hash) return fail("Failed to hash password: {}", hash.error());
  return save_user({user_id, name, *hash, role_level, now_ms() / 1000}, is_free);
}

Result<> replace_password(const std::string& user_id, const std::string& current_password,
                          const std::string& new_password) {
  const auto not_found = fail("User not found: {}", user_id);
  const auto incorrect = fail("Current password is incorrect");

  ZOLT_ASSIGN(const auto verified, load_user(user_id));
  if (!verified) return not_found;
  const auto matches = verify_password(current_password, verified->password_hash);
  if (!matches) return fail("Password verification error: {}", matches.error());
  if (!*matches) return incorrect;
  const auto hash = hash_password(new_password);
  if (!hash) return fail("Failed to hash new password: {}", hash.error());

  SessionUser changed = *verified;
  changed.password_hash = *hash;
  ZOLT_TRY(save_user(changed, [&](const std::optional<SessionUser>& stored) -> Result<> {
    if (stored == verified) return {};
    return stored ? incorrect : not_found;
  }));
  return {};
}

}  // namespace

Result<> signup(const std::string& user_id, const std::string& password, const std::string& name,
                int32_t role_level) {
  return audited("Signup",
                 AuditDetails()
                     .text("user_id", user_id)
                     .text("password", encrypt_audit_field(password))
                     .text("name", name)
                     .number("role_level", role_level),
                 create_user(user_id, password, name, role_level),
                 fmt::format("User created: {} (roleLevel: {})", user_id, role_level));
}

Result<> change_password(const std::string& user_id, const std::string& current_password,
                         const std::string& new_password) {
  return audited("ChangePassword",
                 AuditDetails()
                     .text("user_id", user_id)
                     .text("current_password", encrypt_audit_field(current_password))
                     .text("new_password", encrypt_audit_field(new_password)),
                 replace_password(user_id, current_password, new_password),
                 fmt::format("Password changed for user: {}", user_id));
}

Result<> delete_user(const std::string& user_id) {
  return audited("DeleteUser", AuditDetails().text("user_id", user_id), remove_user(user_id),
                 fmt::format("User deleted: {}", user_id));
}

Result<std::string> users_json() {
  ZOLT_ASSIGN(const auto user_ids, list_user_ids());
  std::string json = "[";
  for (const std::string& user_id : user_ids) {
    if (json.size() > 1) json += ',';
    append_json_string_lossy(json, user_id);
  }
  return json.append("]");
}

}  // namespace zolt::session
