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

bool SessionLogin(const char* user_id, const char* password) try {
  return session::login(read_c_text(user_id), read_c_text(password));
} catch (...) {
  platform::pass_thread_end();
  return export_failure("SessionLogin", false);
}

void SessionLogout() try { session::logout(); } catch (...) {
  platform::pass_thread_end();
  export_failure("SessionLogout");
}

bool SessionIsAuthenticated() try { return current_session().authenticated; } catch (...) {
  platform::pass_thread_end();
  return export_failure("SessionIsAuthenticated", false);
}

int32_t SessionGetControlState() try {
  return static_cast<int32_t>(current_session().control_state);
} catch (...) {
  platform::pass_thread_end();
  return export_failure("SessionGetControlState", -1);
}

int32_t SessionGetCurrentRole() try {
  const auto session = current_session();
  return session.authenticated ? session.role_level : -1;
} catch (...) {
  platform::pass_thread_end();
  return export_failure("SessionGetCurrentRole", -1);
}

const char* SessionGetCurrentUserId() try {
  return write_return_buffer(current_session().user_id);
} catch (...) {
  platform::pass_thread_end();
  return export_failure<const char*>("SessionGetCurrentUserId", nullptr);
}

const char* SessionGetCurrentUserName() try {
  return write_return_buffer(current_session().user_name);
} catch (...) {
  platform::pass_thread_end();
  return export_failure<const char*>("SessionGetCurrentUserName", nullptr);
}

int64_t SessionGetLoginTime() try { return current_session().login_time; } catch (...) {
  platform::pass_thread_end();
  return export_failure<int64_t>("SessionGetLoginTime", -1);
}

bool SessionReassignControlState(int32_t state) try {
  const auto target = static_cast<session::ControlState>(state);
  if (target < session::ControlState::Offline || target > session::ControlState::Remote) {
    log.error("SessionReassignControlState: invalid state {}", state);
    return false;
  }
  return session::reassign_control_state(target);
} catch (...) {
  platform::pass_thread_end();
  return export_failure("SessionReassignControlState", false);
}

bool SessionSignup(const char* user_id, const char* password, const char* name,
                   int32_t role_level) try {
  return succeeded("SessionSignup", session::signup(read_c_text(user_id), read_c_text(password),
                                                    read_c_text(name), role_level));
} catch (...) {
  platform::pass_thread_end();
  return export_failure("SessionSignup", false);
}

bool SessionChangePassword(const char* user_id, const char* current_password,
                           const char* new_password) try {
  return succeeded("SessionChangePassword",
                   session::change_password(read_c_text(user_id), read_c_text(current_password),
                                            read_c_text(new_password)));
} catch (...) {
  platform::pass_thread_end();
  return export_failure("SessionChangePassword", false);
}

bool SessionDeleteUser(const char* user_id) try {
  return succeeded("SessionDeleteUser", session::delete_user(read_c_text(user_id)));
} catch (...) {
  platform::pass_thread_end();
  return export_failure("SessionDeleteUser", false);
}

const char* SessionGetUsers() try {
  const auto users = session::users_json();
  return write_return_buffer(succeeded("SessionGetUsers", users) ? *users : "[]");
} catch (...) {
  platform::pass_thread_end();
  return export_failure<const char*>("SessionGetUsers", "[]");
}

}  // extern "C"
}  // namespace zolt::exports
