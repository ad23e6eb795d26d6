#include <gmock/gmock.h>

#include "support/temporary_home.h"

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  const zolt::test::TemporaryHome home;
  return RUN_ALL_TESTS();
}
