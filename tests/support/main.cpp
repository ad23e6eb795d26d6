/*
 * Runs all tests in one temporary home, whose block closes first because end_program exits without
 * running destructors.
 */
#include <gmock/gmock.h>

#include "support/program.h"
#include "support/temporary_home.h"

int main(int argc, char** argv) {
  zolt::test::start_program();
  testing::InitGoogleMock(&argc, argv);
  int status = 0;
  {
    const zolt::test::TemporaryHome home;
    status = RUN_ALL_TESTS();
  }
#ifdef _WIN32
  zolt::test::end_program(status);
#endif
  return status;
}
