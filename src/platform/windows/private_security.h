// The security of the files that only their own account may open.
#pragma once

#include "platform/windows/wide.h"

namespace zolt::platform {

// Attributes whose descriptor holds a protected access list that grants full access to the file's
// owner (OWNER RIGHTS) and to the account that the process runs as (its token's user), and to no
// one else. Both are needed: a file that an elevated run creates is owned by the administrators'
// group, and the same account's unelevated runs must still open it. Made once, on first use, and
// kept for the life of the process; nothing when it could not be made, which is tried again next
// time. Safe from any thread.
SECURITY_ATTRIBUTES* private_file_security();

}  // namespace zolt::platform
