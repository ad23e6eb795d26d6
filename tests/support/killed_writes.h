// A kill in the middle of a write, at each call that changes a file in turn, and another program's
// change just before a rename. Only for programs
// that link zolt::killed_writes, whose own definitions of these calls (write, pwrite, fsync,
// fdatasync, ftruncate, fchmod, fchown, fsetxattr, rename, renameat, renameat2, link, linkat,
// unlink, unlinkat) come before the C library's, in the library too.
#pragma once

#include <functional>

namespace zolt::test {

// How a forked run of `work` ended.
enum class Ending { Killed, Finished, Failed };

// Runs `work` in a child process that kills itself just before its `nth` call (1 for the first)
// that changes a file. Finished means `work` made fewer such calls and returned true.
Ending run_killed_at(int nth, const std::function<bool()>& work);

// Runs `change` once, on this thread, just before the next rename that swaps two names (renameat2
// with RENAME_EXCHANGE): what another program may do between a save's last look and its swap.
void before_next_swap(std::function<void()> change);

// Makes renameat2 refuse its flags (EINVAL) while `refused`, as a file system that cannot swap
// two names or refuse to replace one does.
void refuse_rename_flags(bool refused);

}  // namespace zolt::test
