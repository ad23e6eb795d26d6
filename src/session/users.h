// User accounts. These neither consult nor change the login session: who may use them is the
// host's decision. The first three send an audit record whatever their outcome.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace zolt::session {

Result<> signup(const std::string& user_id, const std::string& password, const std::string& name,
                int32_t role_level);
Result<> change_password(const std::string& user_id, const std::string& current_password,
                         const std::string& new_password);
Result<> delete_user(const std::string& user_id);

// The user ids as a JSON array.
Result<std::string> users_json();

}  // namespace zolt::session
