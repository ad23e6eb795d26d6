// What the test process holds of the operating system, to show that something gives back what it
// took: open handles (file descriptors on Linux) and running threads.
#pragma once

#include <cstddef>

namespace zolt::test {

size_t open_handles();
size_t running_threads();

}  // namespace zolt::test
