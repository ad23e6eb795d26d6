#include "lifetime/lifetime.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include <curl/curl.h>
#include <grpc/grpc.h>
#include <openssl/crypto.h>

#include "platform/process.h"

namespace zolt::lifetime {
namespace {

enum class Start : uint8_t { NotYet, Done, Failed };
constinit std::atomic<Start> START = Start::NotYet;
// Why the start failed, for every later call: kept without allocating, since memory may be short.
constinit char START_FAILURE[200] = {};

constinit std::atomic<bool> CURL_STARTED = false;
constinit std::atomic<bool> EXITING = false;
// Passes that are open now, on all threads, and on this one.
constinit std::atomic<int> OPEN_PASSES = 0;
constinit thread_local int OPEN_PASSES_HERE = 0;
constinit thread_local bool EXITS_HERE = false;
// When the fence closed, in steady-clock ticks; written before `EXITING`.
constinit std::atomic<std::chrono::steady_clock::rep> CLOSED_AT = 0;

// Runs once, on the thread that calls exit, before the dependencies' static destructors.
void close_fence() {
  EXITS_HERE = true;
  const auto closed = std::chrono::steady_clock::now();
  CLOSED_AT.store(closed.time_since_epoch().count());
  EXITING.store(true);
  const auto deadline = closed + std::chrono::milliseconds(EXIT_WAIT_MS);
  while (OPEN_PASSES.load() > OPEN_PASSES_HERE && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// In a forked child only the thread that forked lives on. The passes that its parent's other
// threads held will never be given back, so the fence counts only this thread's.
void count_only_this_thread() { OPEN_PASSES.store(OPEN_PASSES_HERE); }

void start_dependencies() {
  // First, before curl or gRPC can start it with an exit handler of its own, which would free its
  // state under the threads that still use it.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  CURL_STARTED.store(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK);
  grpc_init();
  platform::on_process_exit(close_fence);
  // Without it, a child's exit would only wait the fence's whole time in vain.
  platform::on_fork(nullptr, nullptr, count_only_this_thread);
}

[[gnu::noinline]] void start_once() {
  // Made at first use: the DLL's has no constant initialiser.
  static std::mutex start_mutex;
  const std::lock_guard lock(start_mutex);
  switch (START.load()) {
    case Start::Done: return;
    case Start::Failed: throw StartFailed();
    case Start::NotYet: break;
  }
  // OpenSSL's and curl's starts report their failures as values. Only gRPC's throws, and it may not
  // run twice: so a failed start is not tried again.
  const auto failed = [](const char* reason) {
    std::snprintf(START_FAILURE, sizeof START_FAILURE,
                  "the library's start failed before (%s), and gRPC cannot be started again",
                  reason);
    START.store(Start::Failed);
  };
  try {
    start_dependencies();
  } catch (const std::bad_alloc&) {
    failed("out of memory");
    throw;
  } catch (const std::exception& error) {
    failed(error.what());
    throw;
  }
  START.store(Start::Done, std::memory_order_release);
}

}  // namespace

void start() {
  if (START.load(std::memory_order_acquire) == Start::Done) return;
  start_once();
}

const char* StartFailed::what() const noexcept { return START_FAILURE; }

bool curl_started() {
  start();
  return CURL_STARTED.load();
}

bool exits_here() { return EXITS_HERE; }

std::chrono::steady_clock::time_point exit_wait_end() {
  const std::chrono::steady_clock::duration closed(CLOSED_AT.load());
  return std::chrono::steady_clock::time_point(closed) +
         std::chrono::milliseconds(EXIT_CALLS_WAIT_MS);
}

namespace detail {

bool try_until_exit_wait_ends(bool (*attempt)(void*), void* context) {
  // A few tries a millisecond apart: the holder may be about to let go, or stopped for good.
  const auto end = exit_wait_end();
  for (;;) {
    if (attempt(context)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace detail

FencePass::FencePass() {
  // Counted before the look, and the handler looks at the count after it has closed the fence, so
  // that of the two at least one sees the other.
  OPEN_PASSES.fetch_add(1);
  ++OPEN_PASSES_HERE;
  open_ = !EXITING.load();
  if (open_ || EXITS_HERE) return;
  --OPEN_PASSES_HERE;
  OPEN_PASSES.fetch_sub(1);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

FencePass::~FencePass() {
  --OPEN_PASSES_HERE;
  OPEN_PASSES.fetch_sub(1);
}

}  // namespace zolt::lifetime
