// The start and the end of a test program or of the stand-in server, which under Wine need care.
#pragma once

namespace zolt::test {

// Called first in `main`. On Windows it leaves the output unbuffered, so that a program that dies
// shows how far it came. And under Wine the first thread that ends loads the system's unwinder
// under the loader's lock. When that first end comes as the process exits, Wine ends the thread in
// the middle of the load, the lock is never released, and the exit hangs until Wine kills the
// process. So on Windows one thread ends here.
void start_program();

#ifdef _WIN32
// Flushes the output and ends the process, as the DLL does at exit: nothing is torn down, since
// the library's threads and gRPC's are still running and static destructors would pull their state
// away beneath them. Under Wine it waits first until no thread is still ending (see the source).
[[noreturn]] void end_program(int status);
#endif

}  // namespace zolt::test
