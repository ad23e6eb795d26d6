// The library lives from its first use to the end of the process, and so must everything that its
// threads use: its threads are never joined, and a host may end at any moment, by returning from
// main, by exit on any thread, from inside a callback, or after unloading the library.
//
// So the dependencies that keep process-wide state (OpenSSL, curl, gRPC) are started here, in one
// place, once, before the library's first thread and before any path reaches them, and told to
// free nothing at exit: OpenSSL registers no exit handler, curl is never cleaned up and gRPC's
// core is never shut down. What the process would free at exit it frees anyway.
//
// What cannot be kept alive sits behind the exit fence: on Linux, the static destructors of the
// dependencies' shared objects (gRPC C++'s among them) run at exit, beneath the library's threads.
// The fence's handler is registered at the start, after those objects were loaded, so it runs
// before their destructors. From then on no thread builds or destroys an object of gRPC's (a
// server, a channel, a call): one that comes to the fence stops there for good, and the handler
// waits a short while for those that are already past it. The DLL needs no handler: its
// statics, its dependencies' included, are never destroyed, and Windows ends every other thread
// before a DLL's exit would run.
#pragma once

#include <chrono>
#include <exception>

namespace zolt::lifetime {

// Starts the dependencies and registers the exit fence, once per process. Every thread that the
// library starts, and every path to OpenSSL, curl or gRPC, calls it first. Cheap after the first.
// A start that fails, for want of memory say, throws, and so does every later call: gRPC cannot be
// started again once its start has failed part-way, since its own once-guards are left half made
// and a second try would wait on them for ever.
void start();

// What `start` throws once a start has failed: its `what` says why.
class StartFailed final : public std::exception {
 public:
  const char* what() const noexcept override;
};

// Whether curl's global set-up succeeded.
bool curl_started();

// How long the exit handler waits for the threads that are past the fence.
inline constexpr int EXIT_WAIT_MS = 500;

// A pass through the fence, for as long as it lives: its owner may build or destroy objects whose
// code the exit would free. Made once the process has begun to exit, on a thread other than the
// exiting one, it never returns: the thread sleeps until the process ends. On the exiting thread
// itself (a host that calls the library from its own exit handlers) it is made closed, and its
// owner must leave the objects alone: fail, or let them leak.
class FencePass {
 public:
  FencePass();
  ~FencePass();
  FencePass(const FencePass&) = delete;
  FencePass& operator=(const FencePass&) = delete;

  bool open() const { return open_; }

 private:
  bool open_;
};

// A thread stopped at the fence keeps for good what it held when it came there: a blocking call's
// turn, a callback's slot. So once the fence has closed, the exiting thread (the host's own exit
// handlers, and the static destructors registered before the library started) waits for such a
// thing only until `EXIT_CALLS_WAIT_MS` after the close, and then goes without.
inline constexpr int EXIT_CALLS_WAIT_MS = 1000;

// Whether this thread runs the process's exit handlers behind the closed fence. Cheap.
bool exits_here();
// When the exiting thread's waits end; only meaningful where `exits_here()`.
std::chrono::steady_clock::time_point exit_wait_end();

namespace detail {
bool try_until_exit_wait_ends(bool (*attempt)(void*), void* context);
}  // namespace detail

// `lock.lock()`, except on the exiting thread, where the lock is tried until the exit's wait ends.
// Whether it was taken; the caller goes without what it guards when not.
template <class Lockable>
bool lock_unless_exiting(Lockable& lock) {
  if (!exits_here()) {
    lock.lock();
    return true;
  }
  return detail::try_until_exit_wait_ends(
      [](void* context) { return static_cast<Lockable*>(context)->try_lock(); }, &lock);
}

// A deleter for objects whose destruction runs code of gRPC's: deletes under a pass, and leaves
// the object be on the exiting thread.
struct FencedDelete {
  template <class T>
  void operator()(T* object) const {
    const FencePass pass;
    if (pass.open()) delete object;
  }
};

}  // namespace zolt::lifetime
