// The library as a module of the host's process: it stays loaded until the process ends, and
// tears nothing down when it does.
//
// At process exit the system has already ended every other thread, wherever it was, perhaps
// holding a lock that a static destructor would wait for. So the module registers no exit
// functions at all, and it pins itself, so that no FreeLibrary can unload code that the library's
// threads are still running. Nothing may rely on a flush at exit.
//
// The link sends both ways of registering one here. `atexit` is how the compiler registers each
// static destructor, into a table of the module's own that its detach would run. `_onexit`, which
// OpenSSL calls for its clean-up, comes from msvcrt.dll, whose table runs at the host's `exit`,
// while the library's threads still run; it is told to register nothing anyway
// (lifetime/lifetime.cpp), and this keeps it so whoever starts it first. `_onexit` answers with the
// function for success.
#include <stdlib.h>

#include "platform/windows/wide.h"

extern "C" int __wrap_atexit(void (* /*function*/)()) { return 0; }
extern "C" _onexit_t __wrap__onexit(_onexit_t function) { return function; }

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) {
    // The loader lock is held here already, which is the only lock that this call takes.
    HMODULE pinned = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<LPCWSTR>(module), &pinned);
  }
  return TRUE;
}
