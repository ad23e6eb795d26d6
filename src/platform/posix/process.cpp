#include "platform/process.h"

#include <pthread.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/posix/system_call.h"

namespace zolt::platform {
namespace {

// getenv and setenv are not safe against each other.
constinit std::mutex ENVIRONMENT;

// Writes with SIGPIPE held back, so that a closed pipe cannot end the host.
void write_stream(int descriptor, std::string_view text) {
  sigset_t sigpipe;
  sigset_t previous;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &sigpipe, &previous);
  const auto written = write_all(descriptor, text);
  if (!written && written.error() == std::errc::broken_pipe) {
    const timespec no_wait{};
    uninterrupted([&] { return sigtimedwait(&sigpipe, nullptr, &no_wait); });
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// The value of a line such as "VmRSS:   1234 kB", in bytes.
std::optional<uint64_t> status_bytes(const std::string& status, std::string_view label) {
  const size_t at = status.find(label);
  if (at == std::string::npos) return std::nullopt;
  return std::strtoull(status.c_str() + at + label.size(), nullptr, 10) * 1024;
}

}  // namespace

std::optional<std::string> get_env(std::string_view name) {
  const std::lock_guard lock(ENVIRONMENT);
  if (const char* value = std::getenv(std::string(name).c_str())) return value;
  return std::nullopt;
}

OsResult<> set_env(std::string_view name, std::string_view value) {
  if (name.find('\0') != name.npos || value.find('\0') != value.npos) {
    return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  const std::lock_guard lock(ENVIRONMENT);
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
    return tl::unexpected(last_error());
  }
  return {};
}

void unset_env(std::string_view name) {
  const std::lock_guard lock(ENVIRONMENT);
  ::unsetenv(std::string(name).c_str());
}

std::optional<Path> profile_folder() {
  std::vector<char> storage(16384);
  passwd account{};
  passwd* found = nullptr;
  ::getpwuid_r(::geteuid(), &account, storage.data(), storage.size(), &found);
  if (found == nullptr || *account.pw_dir == '\0') return std::nullopt;
  return account.pw_dir;
}

void use_utf8_console() {}  // A terminal has no code page to set.

void write_stdout(std::string_view text) { write_stream(STDOUT_FILENO, text); }

void write_stderr(std::string_view text) { write_stream(STDERR_FILENO, text); }

std::tm local_calendar(int64_t unix_seconds) {
  const std::time_t time = unix_seconds;
  std::tm calendar{};
  ::localtime_r(&time, &calendar);
  return calendar;
}

std::optional<MemoryCounters> memory_counters() {
  const auto status = read_file("/proc/self/status");
  if (!status) return std::nullopt;
  const auto resident = status_bytes(*status, "VmRSS:");
  const auto committed = status_bytes(*status, "VmData:");
  const auto peak = status_bytes(*status, "VmHWM:");
  if (!resident || !committed || !peak) return std::nullopt;
  return MemoryCounters{*resident, *committed, *peak};
}

OsResult<> fill_random(std::span<uint8_t> bytes) {
  while (!bytes.empty()) {
    const auto count = uninterrupted([&] { return ::getrandom(bytes.data(), bytes.size(), 0); });
    if (count < 0) return tl::unexpected(last_error());
    bytes = bytes.subspan(static_cast<size_t>(count));
  }
  return {};
}

// `on_exit`, because the library's link sends `atexit` and `__cxa_atexit` to a function that
// registers nothing (posix/module.cpp).
void on_process_exit(void (*handler)()) {
  ::on_exit([](int /*status*/, void* handler) { reinterpret_cast<void (*)()>(handler)(); },
            reinterpret_cast<void*>(handler));
}

bool on_fork(void (*prepare)(), void (*parent)(), void (*child)()) {
  return ::pthread_atfork(prepare, parent, child) == 0;
}

void name_this_thread(std::string_view name) {
  constexpr size_t LONGEST = 15;
  ::pthread_setname_np(::pthread_self(), std::string(name.substr(0, LONGEST)).c_str());
}

// A thread's values are released by a key of the library's own rather than by the C++ runtime's
// `__cxa_thread_atexit`: glibc runs that one's destructors before the keys' destructors and never
// again, so a value made from a key's destructor was never released, and it ends the process when
// it cannot allocate. A key's value that is set while the keys' destructors run makes them run
// another round.
namespace {

void run_releases(void* list);

// Made on first use, without waiting for another thread that makes it at once (the loser deletes
// its own), and never deleted.
constinit std::atomic<int64_t> RELEASE_KEY{-1};

std::optional<pthread_key_t> release_key() {
  int64_t key = RELEASE_KEY.load(std::memory_order_acquire);
  if (key >= 0) return static_cast<pthread_key_t>(key);
  pthread_key_t made;
  if (::pthread_key_create(&made, run_releases) != 0) return std::nullopt;
  if (RELEASE_KEY.compare_exchange_strong(key, made, std::memory_order_acq_rel)) return made;
  ::pthread_key_delete(made);
  return static_cast<pthread_key_t>(key);
}

// The key's value is the thread's list of releases, newest first; glibc has set it to null.
void run_releases(void* list) {
  const auto key = static_cast<pthread_key_t>(RELEASE_KEY.load(std::memory_order_acquire));
  while (auto* end = static_cast<ThreadRelease*>(list)) {
    ::pthread_setspecific(key, end->next);
    end->due = false;
    end->release();
    list = ::pthread_getspecific(key);
  }
}

}  // namespace

bool at_thread_exit(ThreadRelease& end) {
  if (end.due) return true;
  const std::optional<pthread_key_t> key = release_key();
  if (!key) return false;
  auto* const next = static_cast<ThreadRelease*>(::pthread_getspecific(*key));
  // Only a key beyond the thread's first block of them allocates, and can fail.
  if (::pthread_setspecific(*key, &end) != 0) return false;
  end.next = next;
  end.due = true;
  return true;
}

}  // namespace zolt::platform
