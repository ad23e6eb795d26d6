// A thread's forced unwind, which every handler of all exceptions lets through.
//
// `pthread_exit`, and a cancellation acted on, unwind the thread's stack with an exception of the
// C++ runtime's own: destructors run on the way, and a handler that catches it must throw it on,
// else the runtime ends the process. So no handler is written as a bare `catch (...)`, which
// would also catch it, unless its block ends by throwing on what it caught; one that ends the
// exception is written `ZOLT_CATCH_ALL`, and tests/base finds any other. For the same reason no
// function that a callback of the host's can be called under is `noexcept`: a forced unwind that
// reaches one ends the process too. On Windows nothing throws it: `ExitThread` does not unwind.
#pragma once

#include <cxxabi.h>

namespace zolt::platform {

using ThreadUnwind = abi::__forced_unwind;

}  // namespace zolt::platform

// Catches every exception but a thread's forced unwind, which goes on through it:
//
//   try {
//     ...
//   } ZOLT_CATCH_ALL {
//     ...
//   }
#define ZOLT_CATCH_ALL                            \
  catch (const ::zolt::platform::ThreadUnwind&) { \
    throw;                                        \
  }                                               \
  catch (...)
