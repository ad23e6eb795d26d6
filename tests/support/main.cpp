#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>

#include "support/temporary_home.h"

int main(int argc, char** argv) {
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
