// The project's user store. Operations take turns under the lock of `AUTH_DB`, commit included,
// and fail with "Auth DB not initialized" until `init_auth_db` has opened it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "session/user_record.h"

namespace zolt::session {

// Opens or creates the database and its audit key, in place of any earlier project's. The file
// stays locked from then on. When only the key fails, the users can be reached all the same.
Result<> init_auth_db(std::string_view project);

// In byte order.
Result<std::vector<std::string>> list_user_ids();
Result<std::optional<SessionUser>> load_user(std::string_view user_id);

// Judges what is stored under a user id. It runs under the lock: it must not log or block.
using UserCheck = std::function<Result<>(const std::optional<SessionUser>& stored)>;

// Stores `user` durably, unless `check` refuses what it would replace.
Result<> save_user(const SessionUser& user, const UserCheck& check);
// A missing user is no error.
Result<> remove_user(std::string_view user_id);

}  // namespace zolt::session
