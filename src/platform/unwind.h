// A thread's forced unwind, which every handler of all exceptions lets through.
//
// `pthread_exit`, and a cancellation acted on, unwind the thread's stack with an exception of the
// C++ runtime's own: destructors run on the way, and a handler that catches it must throw it on,
// else the runtime ends the process. So a handler of all exceptions is written
//
//   try {
//     ...
//   } catch (ZOLT_ALL_BUT_UNWIND) {
//     ...
//   }
//
// and a bare `catch (...)` only where its block ends by throwing on what it caught, after it has
// put back what it must; tests/base finds any other. For the same reason no function that a
// callback of the host's can run under is `noexcept`: a forced unwind that reaches one ends the
// process too. On Windows nothing throws it, since `ExitThread` does not unwind.
#pragma once

#include <cxxabi.h>

namespace zolt::platform {

using ThreadUnwind = abi::__forced_unwind;

}  // namespace zolt::platform

// The declaration inside `catch (...)` for every exception but a thread's forced unwind, which a
// handler before it throws on. It closes the parenthesis that it stands in, so that the handler
// reads, and is formatted, as any other.
#define ZOLT_ALL_BUT_UNWIND                \
  const ::zolt::platform::ThreadUnwind&) {  \
    throw;                                  \
  }                                        \
  catch (...
