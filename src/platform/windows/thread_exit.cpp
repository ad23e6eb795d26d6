// The destructors of `thread_local` objects, run in a way that MinGW's own runtime does not.
//
// Its emulated thread-local storage frees a thread's objects in a destructor of a thread key that
// it creates on first use, and the C++ runtime's `__cxa_thread_atexit` runs the objects'
// destructors from a key that is created later, so they ran on freed memory. It also holds a
// reference to the module for each object, taken and dropped with loader calls, which deadlock
// against the loader lock when threads of the host exit alongside. This definition replaces it:
// it keeps a thread's destructors in a list under a key of its own, created before any other, so
// that they run first, and it makes no loader call.
//
// The library's own values of a thread (`platform::at_thread_exit`) are released under a second
// key, created right after it: after the thread's `thread_local` objects are destroyed, and before
// the emulated storage that they and the values' records lie in is freed. The thread library runs
// keys' destructors in rounds, up to PTHREAD_DESTRUCTOR_ITERATIONS, while any sets a value, so a
// value made from a later key's destructor is released in a later round, as on Linux.
#include <pthread.h>

#include <cstdlib>

#include "platform/process.h"

namespace {

using Destructor = void (*)(void*);

struct Pending {
  Destructor destructor;
  void* object;
  Pending* next;
};

pthread_key_t DESTRUCTORS;
bool DESTRUCTORS_READY = false;
pthread_key_t RELEASES;
bool RELEASES_READY = false;

// The thread's destructors, newest first, as the language wants. A destructor may construct
// another thread-local object, whose destructor then runs in the same loop.
void run_destructors(void* list) {
  while (auto* pending = static_cast<Pending*>(list)) {
    pthread_setspecific(DESTRUCTORS, pending->next);
    pending->destructor(pending->object);
    std::free(pending);
    list = pthread_getspecific(DESTRUCTORS);
  }
}

// The library's releases, newest first, in the same way.
void run_releases(void* list) {
  while (auto* end = static_cast<zolt::platform::ThreadRelease*>(list)) {
    pthread_setspecific(RELEASES, end->next);
    end->due = false;
    end->release();
    list = pthread_getspecific(RELEASES);
  }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wprio-ctor-dtor"
// Priority 1 runs before every other constructor of the module, and so before anything can use
// thread-local storage and make the runtime create its key. It only creates the two keys.
__attribute__((constructor(1))) void create_destructor_key() {
  DESTRUCTORS_READY = pthread_key_create(&DESTRUCTORS, run_destructors) == 0;
  RELEASES_READY = pthread_key_create(&RELEASES, run_releases) == 0;
}
#pragma GCC diagnostic pop

}  // namespace

extern "C" int __cxa_thread_atexit(Destructor destructor, void* object, void* /*module*/) {
  if (!DESTRUCTORS_READY) return -1;
  auto* pending = static_cast<Pending*>(std::malloc(sizeof(Pending)));
  if (pending == nullptr) return -1;
  *pending = {destructor, object, static_cast<Pending*>(pthread_getspecific(DESTRUCTORS))};
  if (pthread_setspecific(DESTRUCTORS, pending) != 0) {
    std::free(pending);
    return -1;
  }
  return 0;
}

bool zolt::platform::at_thread_exit(ThreadRelease& end) {
  if (end.due) return true;
  if (!RELEASES_READY) return false;
  auto* const next = static_cast<ThreadRelease*>(pthread_getspecific(RELEASES));
  if (pthread_setspecific(RELEASES, &end) != 0) return false;
  end.next = next;
  end.due = true;
  return true;
}
