#include "session/login.h"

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

// The "Login" record of one attempt, sent as soon as its outcome is decided.
class LoginRecord {
 public:
  LoginRecord(const std::string& user_id, const std::string& password)
      : user_id_(user_id), password_(encrypt_audit_field(password)) {}

  bool send(bool success) const {
    send_audit_event("Login", AuditDetails()
                                  .text("user_id", user_id_)
                                  .text("password", password_)
                                  .flag("success", success));
    return success;
  }

 private:
  const std::string& user_id_;
  std::string password_;
};

bool refuse_login(const std::string& user_id, std::string_view reason, const LoginRecord& record) {
  const uint32_t failures =
      SESSION_STATE.with([](SessionState& session) { return ++session.failed_logins; });
  record.send(false);
  callbacks::invoke_auth_failure_callback(user_id, reason, static_cast<int32_t>(failures));
  return false;
}

Result<bool> try_login(const std::string& user_id, const std::string& password,
                       const LoginRecord& record) {
  ZOLT_ASSIGN(const auto user, load_user(user_id));
  if (!user) return refuse_login(user_id, "Non-existent User", record);
  const auto matches = verify_password(password, user->password_hash);
  if (!matches) return fail("Password verify error: {}", matches.error());
  if (!*matches) return refuse_login(user_id, "Invalid Password", record);

  const int64_t now = now_ms() / 1000;
  SESSION_STATE.with([&](SessionState& session) {
    session = {.user_id = user->user_id,
               .user_name = user->name,
               .login_time = now,
               .role_level = user->role_level,
               .authenticated = true,
               .control_state = session.control_state};
  });
  record.send(true);
  callbacks::invoke_session_changed_callback(user->user_id, user->role_level, LOGGED_IN);
  log.info("User logged in: {} (roleLevel: {})", user->user_id, user->role_level);
  return true;
}

void refuse_control_state(int32_t target, std::string_view reason) {
  send_audit_event(
      "ReassignControlState",
      AuditDetails().number("target_state", target).flag("success", false).text("reason", reason));
}

}  // namespace

// Each record is sent when its event happens, before a callback or a log line tells the host.
bool login(const std::string& user_id, const std::string& password) {
  const LoginRecord record(user_id, password);
  const auto outcome = try_login(user_id, password, record);
  if (outcome) return *outcome;
  record.send(false);
  log.error("Login error for {}: {}", user_id, outcome.error());
  return false;
}

void logout() {
  const SessionState ended = SESSION_STATE.with([](SessionState& session) {
    return std::exchange(
        session, {.control_state = session.control_state, .failed_logins = session.failed_logins});
  });
  if (!ended.authenticated) return;
  send_audit_event("Logout", AuditDetails().text("user_id", ended.user_id));
  callbacks::invoke_session_changed_callback(ended.user_id, ended.role_level, LOGGED_OUT);
  log.info("User logged out: {}", ended.user_id);
}

bool reassign_control_state(ControlState state) {
  const auto target = static_cast<int32_t>(state);
  const SessionState asker = SESSION_STATE.with([&](SessionState& session) {
    if (session.authenticated && session.role_level >= target) session.control_state = state;
    return session;
  });
  if (!asker.authenticated) {
    refuse_control_state(target, "not authenticated");
    log.warn("ReassignControlState denied: not authenticated");
    return false;
  }
  if (asker.role_level < target) {
    refuse_control_state(target, "insufficient role");
    log.warn("ReassignControlState denied: roleLevel {} < required {} for {}", asker.role_level,
             target, STATE_NAMES[target]);
    return false;
  }
  send_audit_event("ReassignControlState", AuditDetails()
                                               .text("user_id", asker.user_id)
                                               .number("target_state", target)
                                               .flag("success", true));
  log.info("ControlState changed to {} by {} (roleLevel: {})", STATE_NAMES[target], asker.user_id,
           asker.role_level);
  return true;
}

SessionState current_session() { return SESSION_STATE.get(); }

}  // namespace zolt::session
