// The library as a shared object of the host's process: it stays loaded until the process ends
// (it is linked with `-z nodelete`, so that dlclose leaves it mapped under its running threads),
// and its own static objects are never destroyed, as the DLL's are not (windows/module.cpp): its
// threads may still use them while the process exits. The library's link sends `__cxa_atexit`,
// through which the compiler registers each static destructor, and `atexit` here.
//
// In a program that links the modules without that link option, as the tests do, this is unused.
extern "C" int __wrap___cxa_atexit(void (* /*destructor*/)(void*), void* /*object*/,
                                   void* /*module*/) {
  return 0;
}
extern "C" int __wrap_atexit(void (* /*function*/)()) { return 0; }
