// The threads of the test's own process, as the operating system lists them.
#pragma once

#include <cstddef>
#include <string_view>

namespace zolt::test {

// How many threads of this process carry `name`, as `platform::name_this_thread` gave it.
size_t threads_named(std::string_view name);

}  // namespace zolt::test
