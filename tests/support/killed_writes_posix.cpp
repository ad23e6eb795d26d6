/*
 * Replaces the C library's file-changing calls with versions that count themselves and then enter
 * the kernel through syscall. The forms without a folder or flags pass through one counted
 * definition, as rename and renameat do through renameat2, so one call is one step of the
 * countdown. run_killed_at forks, starts the countdown in the child alone and reads from the wait
 * status how the child ended. renameat2 also obeys two settings of the calling process: refused
 * flags, and a change to run just before a swap.
 */
#include "support/killed_writes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <utility>

namespace {

// Counts down in the child; 0 is off.
std::atomic<int> CALLS_LEFT = 0;

// With 2 calls left, the first call leaves 1 and goes on; the second gets 1 back from fetch_sub
// and dies before its system call. SIGKILL cannot be caught, so no cleanup runs. The load first
// keeps an idle counter at 0 instead of letting it sink below.
void count() {
  if (CALLS_LEFT.load() > 0 && CALLS_LEFT.fetch_sub(1) == 1) ::kill(::getpid(), SIGKILL);
}

std::atomic<bool> FLAGS_REFUSED = false;
std::mutex SWAP_TURN;
std::function<void()> BEFORE_SWAP;

void before_swap(unsigned int flags) {
  if ((flags & RENAME_EXCHANGE) == 0) return;
  std::function<void()> change;
  {
    // The change is taken out under the lock, which makes it run once, but is called after the
    // lock is released: it may itself swap files or set the next change without a deadlock.
    const std::lock_guard held(SWAP_TURN);
    change = std::exchange(BEFORE_SWAP, nullptr);
  }
  if (change) change();
}

}  // namespace

#define ZOLT_PASSED_ON __attribute__((visibility("default")))

extern "C" {

ZOLT_PASSED_ON ssize_t write(int descriptor, const void* bytes, size_t size) {
  count();
  return syscall(SYS_write, descriptor, bytes, size);
}
ZOLT_PASSED_ON ssize_t pwrite64(int descriptor, const void* bytes, size_t size, off_t offset) {
  count();
  return syscall(SYS_pwrite64, descriptor, bytes, size, offset);
}
ZOLT_PASSED_ON ssize_t pwrite(int descriptor, const void* bytes, size_t size, off_t offset) {
  return pwrite64(descriptor, bytes, size, offset);
}
ZOLT_PASSED_ON int fsync(int descriptor) {
  count();
  return static_cast<int>(syscall(SYS_fsync, descriptor));
}
ZOLT_PASSED_ON int fdatasync(int descriptor) {
  count();
  return static_cast<int>(syscall(SYS_fdatasync, descriptor));
}
ZOLT_PASSED_ON int ftruncate(int descriptor, off_t size) {
  count();
  return static_cast<int>(syscall(SYS_ftruncate, descriptor, size));
}
ZOLT_PASSED_ON int ftruncate64(int descriptor, off_t size) { return ftruncate(descriptor, size); }
ZOLT_PASSED_ON int fchmod(int descriptor, mode_t mode) {
  count();
  return static_cast<int>(syscall(SYS_fchmod, descriptor, mode));
}
ZOLT_PASSED_ON int fchown(int descriptor, uid_t owner, gid_t group) {
  count();
  return static_cast<int>(syscall(SYS_fchown, descriptor, owner, group));
}
ZOLT_PASSED_ON int fsetxattr(int descriptor, const char* name, const void* value, size_t size,
                             int flags) {
  count();
  return static_cast<int>(syscall(SYS_fsetxattr, descriptor, name, value, size, flags));
}
ZOLT_PASSED_ON int renameat2(int from_folder, const char* from, int to_folder, const char* to,
                             unsigned int flags) {
  count();
  // Plain renames have flags 0 and still work. A refused swap returns before before_swap, so the
  // waiting change stays for a later swap.
  if (flags != 0 && FLAGS_REFUSED) {
    errno = EINVAL;
    return -1;
  }
  before_swap(flags);
  return static_cast<int>(syscall(SYS_renameat2, from_folder, from, to_folder, to, flags));
}
ZOLT_PASSED_ON int renameat(int from_folder, const char* from, int to_folder, const char* to) {
  return renameat2(from_folder, from, to_folder, to, 0);
}
ZOLT_PASSED_ON int rename(const char* from, const char* to) {
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, 0);
}
ZOLT_PASSED_ON int linkat(int from_folder, const char* from, int to_folder, const char* to,
                          int flags) {
  count();
  return static_cast<int>(syscall(SYS_linkat, from_folder, from, to_folder, to, flags));
}
ZOLT_PASSED_ON int link(const char* from, const char* to) {
  return linkat(AT_FDCWD, from, AT_FDCWD, to, 0);
}
ZOLT_PASSED_ON int unlinkat(int folder, const char* name, int flags) {
  count();
  return static_cast<int>(syscall(SYS_unlinkat, folder, name, flags));
}
ZOLT_PASSED_ON int unlink(const char* name) { return unlinkat(AT_FDCWD, name, 0); }

}  // extern "C"

namespace zolt::test {

Ending run_killed_at(int nth, const std::function<bool()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    // Set after the fork, in the child's own copy of the memory, so the parent's calls are not
    // counted.
    CALLS_LEFT = nth;
    const bool done = work();
    CALLS_LEFT = 0;
    ::_exit(done ? 0 : 1);
  }
  int status = 0;
  // A signal may interrupt the wait before the child has ended.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return Ending::Killed;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Ending::Finished : Ending::Failed;
}

void before_next_swap(std::function<void()> change) {
  const std::lock_guard held(SWAP_TURN);
  BEFORE_SWAP = std::move(change);
}

void refuse_rename_flags(bool refused) { FLAGS_REFUSED = refused; }

}  // namespace zolt::test
