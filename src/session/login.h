// The process's one login session and the equipment's control state. Safe from any thread, and
// from inside the session callbacks: no lock is held while hashing, calling the host or auditing.
#pragma once

#include <cstdint>
#include <string>

namespace zolt::session {

// The number is also the lowest role level that may select the state.
enum class ControlState : int32_t { Offline, Local, Remote };

bool login(const std::string& user_id, const std::string& password);
void logout();
bool reassign_control_state(ControlState state);

struct SessionState {
  std::string user_id;
  std::string user_name;
  int64_t login_time = 0;  // seconds since the Unix epoch
  int32_t role_level = 0;
  bool authenticated = false;
  // These two outlive a logout.
  ControlState control_state = ControlState::Offline;
  uint32_t failed_logins = 0;
};

SessionState current_session();

}  // namespace zolt::session
