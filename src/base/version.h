#pragma once

#include <string_view>

namespace zolt {

// The version of the CMake project.
inline constexpr std::string_view VERSION = ZOLT_VERSION;

}  // namespace zolt
