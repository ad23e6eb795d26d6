#include "session/login.h"

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/guarded.h"
#include "callbacks/callbacks.h"
#include "logger/log.h"
#include "session/audit.h"
#include "session/auth_db.h"
#include "session/password.h"

namespace zolt::session {
namespace {

constexpr uint32_t LOGGED_IN = 0;
constexpr uint32_t LOGGED_OUT = 1;
constexpr std::string_view STATE_NAMES[] = {"Offline", "Local", "Remote"};

constinit Global<SessionState> SESSION_STATE;

bool refuse_login(const std::string& user_id, std::string_view reason) {
  const uint32_t failures =
      SESSION_STATE.with([](SessionState& session) { return ++session.failed_logins; });
  callbacks::invoke_auth_failure_callback(user_id, reason, static_cast<int32_t>(failures));
  return false;
}

Result<bool> try_login(const std::string& user_id, const std::string& password) {
  ZOLT_ASSIGN(const auto user, load_user(user_id));
  if (!user) return refuse_login(user_id, "Non-existent User");
  const auto matches = verify_password(password, user->password_hash);
  if (!matches) return fail("Password verify error: {}", matches.error());
  if (!*matches) return refuse_login(user_id, "Invalid Password");

  const int64_t now = now_ms() / 1000;
  SESSION_STATE.with([&](SessionState& session) {
    session = {.user_id = user->user_id,
               .user_name = user->name,
               .login_time = now,
               .role_level = user->role_level,
               .authenticated = true,
               .control_state = session.control_state};
  });
  callbacks::invoke_session_changed_callback(user->user_id, user->role_level, LOGGED_IN);
  log.info("User logged in: {} (roleLevel: {})", user->user_id, user->role_level);
  return true;
}

bool refuse_control_state(int32_t target, std::string_view reason) {
  send_audit_event("ReassignControlState",
                   {{"target_state", target}, {"success", false}, {"reason", reason}});
  return false;
}

}  // namespace

bool login(const std::string& user_id, const std::string& password) {
  const auto outcome = try_login(user_id, password);
  if (!outcome) log.error("Login error for {}: {}", user_id, outcome.error());
  const bool success = outcome.value_or(false);
  send_audit_event(
      "Login",
      {{"user_id", user_id}, {"password", encrypt_audit_field(password)}, {"success", success}});
  return success;
}

void logout() {
  const SessionState ended = SESSION_STATE.with([](SessionState& session) {
    return std::exchange(
        session, {.control_state = session.control_state, .failed_logins = session.failed_logins});
  });
  if (!ended.authenticated) return;
  callbacks::invoke_session_changed_callback(ended.user_id, ended.role_level, LOGGED_OUT);
  log.info("User logged out: {}", ended.user_id);
  send_audit_event("Logout", {{"user_id", ended.user_id}});
}

bool reassign_control_state(ControlState state) {
  const auto target = static_cast<int32_t>(state);
  const SessionState asker = SESSION_STATE.with([&](SessionState& session) {
    if (session.authenticated && session.role_level >= target) session.control_state = state;
    return session;
  });
  if (!asker.authenticated) {
    log.warn("ReassignControlState denied: not authenticated");
    return refuse_control_state(target, "not authenticated");
  }
  if (asker.role_level < target) {
    log.warn("ReassignControlState denied: roleLevel {} < required {} for {}", asker.role_level,
             target, STATE_NAMES[target]);
    return refuse_control_state(target, "insufficient role");
  }
  log.info("ControlState changed to {} by {} (roleLevel: {})", STATE_NAMES[target], asker.user_id,
           asker.role_level);
  send_audit_event("ReassignControlState",
                   {{"user_id", asker.user_id}, {"target_state", target}, {"success", true}});
  return true;
}

SessionState current_session() { return SESSION_STATE.get(); }

}  // namespace zolt::session
