#pragma once

#include "base/folders.h"

namespace zolt::test {

// While it lives, every variable from which the library finds its files names a new empty folder.
class TemporaryHome {
 public:
  TemporaryHome();
  TemporaryHome(const TemporaryHome&) = delete;
  TemporaryHome& operator=(const TemporaryHome&) = delete;
  ~TemporaryHome();
};

// The folder of the process's `TemporaryHome`. Tests may put files of their own there.
const Path& home();

}  // namespace zolt::test
