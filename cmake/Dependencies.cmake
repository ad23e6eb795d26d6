# What every layer may use. A library that only one folder speaks is found by that folder.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(tl-expected REQUIRED)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Clang and GCC, which built Debian's fmt, disagree on the symbol of `vformat_to`.
  add_compile_definitions(FMT_HEADER_ONLY)
endif()
