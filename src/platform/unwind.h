// A thread's forced unwind, which every handler of all exceptions lets through.
//
// `pthread_exit`, and a cancellation acted on, unwind the thread's stack with an exception of the
// C++ runtime's own: destructors run on the way, and a handler that catches it must throw it on,
// else the runtime ends the process. So every handler of all exceptions begins
//
//   } catch (...) {
//     platform::pass_thread_end();
//     ...
//   }
//
// unless its block ends by throwing on what it caught, after it has put back what it must;
// tests/base finds any other. For the same reason no function that a callback of the host's can
// run under is `noexcept`: a forced unwind that reaches one ends the process too. On Windows
// nothing throws it, since `ExitThread` does not unwind.
#pragma once

namespace zolt::platform {

// Throws on the exception being handled when it is a thread's forced unwind, after calling
// `ending(context)` if given; returns for any other. Only inside a handler.
void pass_thread_end(void (*ending)(void*) = nullptr, void* context = nullptr);

}  // namespace zolt::platform
