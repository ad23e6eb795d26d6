// The security of the files that only their own account may open.
#pragma once

#include "platform/windows/wide.h"

namespace zolt::platform {

// Attributes whose descriptor makes the account that the process runs as (its token's user) the
// owner of the file, and holds a protected access list that grants full access to that account
// and to no one else: `O:<sid>D:P(A;;FA;;;<sid>)`. Neither the owner nor the list names a group,
// so that an elevated run, whose files the administrators' group would otherwise own, opens them
// to no other administrator, and the same account's unelevated runs still open them. Made once,
// on first use, and kept for the life of the process; the system's error when it could not be
// made, which is tried again next time. Safe from any thread.
OsResult<SECURITY_ATTRIBUTES*> private_file_security();

}  // namespace zolt::platform
