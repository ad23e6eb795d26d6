#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/temporary_home.h"

int main(int argc, char** argv) {
#ifdef _WIN32
  // Under Wine the first thread that ends loads the system's unwinder under the loader's lock. When
  // that first end comes as the process exits, Wine ends the thread in the middle of the load, the
  // lock is never released, and the exit hangs until Wine kills the process. So a thread ends here.
  std::thread([] {}).join();
#endif
  testing::InitGoogleMock(&argc, argv);
  int status = 0;
  {
    const zolt::test::TemporaryHome home;
    status = RUN_ALL_TESTS();
  }
#ifdef _WIN32
  // As the DLL does, a test program tears nothing down at exit: the library's threads and gRPC's
  // are still running, and static destructors would pull their state away beneath them.
  std::fflush(nullptr);
  std::_Exit(status);
#endif
  return status;
}
