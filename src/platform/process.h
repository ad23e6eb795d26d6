// The process and its surroundings: environment, console, clock, memory and randomness.
// Everything here may be called from any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/file.h"

namespace zolt::platform {

// The value of an environment variable, which may be empty; nothing when it is unset. A value that
// is not valid Unicode comes as invalid UTF-8.
std::optional<std::string> get_env(std::string_view name);
// Both change the real environment of the process. A name or value that it cannot hold is refused.
OsResult<> set_env(std::string_view name, std::string_view value);
void unset_env(std::string_view name);

// The account's profile folder as the operating system knows it, whatever the environment says.
std::optional<Path> profile_folder();

void use_utf8_console();
// Each writes `text` in one piece, unbuffered. A missing or broken stream is ignored.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// The calendar time, in the machine's time zone, of a count of seconds since the Unix epoch.
std::tm local_calendar(int64_t unix_seconds);

// All in bytes.
struct MemoryCounters {
  uint64_t working_set = 0;
  uint64_t pagefile_usage = 0;
  uint64_t peak_working_set = 0;
};
std::optional<MemoryCounters> memory_counters();

// Fills `bytes` from the operating system's secure random source.
OsResult<> fill_random(std::span<uint8_t> bytes);

// Has `handler` run on the thread that ends the process with exit or a return from main, among the
// exit handlers, before those registered earlier. On Windows it registers nothing (see
// lifetime/lifetime.h).
void on_process_exit(void (*handler)());

// Has `prepare` run on the thread that forks the process, just before the fork, and `parent` and
// `child` just after it, in the parent and in the child; any of them may be null. Each runs on the
// forking thread. In the child the parent's other threads are gone, with whatever they held. False
// when it cannot be arranged, for want of memory. On Windows, which has no fork, it registers
// nothing.
bool on_fork(void (*prepare)(), void (*parent)(), void (*child)());

// The name that debuggers show for the calling thread; it may be cut short.
void name_this_thread(std::string_view name);

// A value of the calling thread that `release` frees as the thread ends. Declare it `constinit
// thread_local`, beside the value.
struct ThreadRelease {
  void (*release)();
  ThreadRelease* next = nullptr;
  bool due = false;
};

// Has `end.release()` run on the calling thread as it ends, however it ends (a return from its
// function, pthread_exit, a cancellation), after the destructors of its `thread_local` objects, so
// that their calls still find the value. One asked for from such a destructor, or from a key's
// destructor, comes after it too: releases run in a key destructor of the library's own, and one
// asked for while or after it runs gets a later round, up to the system's count of rounds
// (PTHREAD_DESTRUCTOR_ITERATIONS). Newest first. The main thread's come only by pthread_exit: the
// process's end frees nothing. False, and nothing arranged, when the system has no key or memory
// for it; it allocates nothing of its own, and takes no lock.
[[nodiscard]] bool at_thread_exit(ThreadRelease& end);

}  // namespace zolt::platform
