#include "exports/frame.h"
#include "session/login.h"
#include "session/users.h"

namespace zolt::exports {
namespace {

using session::current_session;

template <class T>
bool succeeded(std::string_view name, const Result<T>& outcome) {
  if (!outcome) log.error("{} failed: {}", name, outcome.error());
  return outcome.has_value();
}

}  // namespace

extern "C" {

bool SessionLogin(const char* user_id, const char* password) noexcept {
  return session::login(read_c_text(user_id), read_c_text(password));
}

void SessionLogout() noexcept { session::logout(); }

bool SessionIsAuthenticated() noexcept { return current_session().authenticated; }

int32_t SessionGetControlState() noexcept {
  return static_cast<int32_t>(current_session().control_state);
}

int32_t SessionGetCurrentRole() noexcept {
  const auto session = current_session();
  return session.authenticated ? session.role_level : -1;
}

const char* SessionGetCurrentUserId() noexcept {
  return write_return_buffer(current_session().user_id);
}

const char* SessionGetCurrentUserName() noexcept {
  return write_return_buffer(current_session().user_name);
}

int64_t SessionGetLoginTime() noexcept { return current_session().login_time; }

bool SessionReassignControlState(int32_t state) noexcept {
  const auto target = static_cast<session::ControlState>(state);
  if (target < session::ControlState::Offline || target > session::ControlState::Remote) {
    log.error("SessionReassignControlState: invalid state {}", state);
    return false;
  }
  return session::reassign_control_state(target);
}

bool SessionSignup(const char* user_id, const char* password, const char* name,
                   int32_t role_level) noexcept {
  return succeeded("SessionSignup", session::signup(read_c_text(user_id), read_c_text(password),
                                                    read_c_text(name), role_level));
}

bool SessionChangePassword(const char* user_id, const char* current_password,
                           const char* new_password) noexcept {
  return succeeded("SessionChangePassword",
                   session::change_password(read_c_text(user_id), read_c_text(current_password),
                                            read_c_text(new_password)));
}

bool SessionDeleteUser(const char* user_id) noexcept {
  return succeeded("SessionDeleteUser", session::delete_user(read_c_text(user_id)));
}

const char* SessionGetUsers() noexcept {
  const auto users = session::users_json();
  return write_return_buffer(succeeded("SessionGetUsers", users) ? *users : "[]");
}

}  // extern "C"
}  // namespace zolt::exports
