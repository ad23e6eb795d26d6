# One folder is one target. These functions make the target from the sources in the folder.

# Sets `out` to the sources below the current folder that are meant for this operating system.
function(zolt_folder_sources out)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" *.cpp)
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "(^|/)posix/|_posix_test\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "(^|/)windows/|_windows_test\\.cpp$")
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# Adds every subfolder of the current folder that has a CMakeLists.txt.
function(zolt_add_subfolders)
  file(GLOB lists CONFIGURE_DEPENDS */CMakeLists.txt)
  foreach(list IN LISTS lists)
    cmake_path(GET list PARENT_PATH folder)
    add_subdirectory("${folder}")
  endforeach()
endfunction()

# zolt_add_module(<name> [PUBLIC <library>...] [PRIVATE <library>...])
# The static library zolt::<name>.
function(zolt_add_module name)
  cmake_parse_arguments(arg "" "" "PUBLIC;PRIVATE" ${ARGN})
  zolt_folder_sources(sources)
  add_library(zolt_${name} STATIC ${sources})
  add_library(zolt::${name} ALIAS zolt_${name})
  target_include_directories(zolt_${name}
    PUBLIC "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/include")
  target_link_libraries(zolt_${name} PUBLIC ${arg_PUBLIC} PRIVATE ${arg_PRIVATE})
endfunction()

# zolt_add_test(<name> <library>...)
# The program <name>_test. CTest runs each of its tests in a process and a sandbox of its own,
# because the library's state is process-wide and its ports and shared-memory name are fixed.
function(zolt_add_test name)
  zolt_folder_sources(sources)
  add_executable(${name}_test ${sources})
  target_link_libraries(${name}_test PRIVATE zolt::test_main ${ARGN})
  if(NOT CMAKE_CROSSCOMPILING)
    set_target_properties(${name}_test
      PROPERTIES CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/scripts/sandbox")
  endif()
  gtest_discover_tests(${name}_test
    TEST_PREFIX "${name}."
    DISCOVERY_TIMEOUT 120
    NO_PRETTY_VALUES
    PROPERTIES TIMEOUT 180)
endfunction()

# zolt_add_benchmark(<name> <library>...)
# The program <name>_bench, which prints its speed goals (bench/support/goals.h).
function(zolt_add_benchmark name)
  zolt_folder_sources(sources)
  add_executable(${name}_bench EXCLUDE_FROM_ALL ${sources})
  target_link_libraries(${name}_bench PRIVATE zolt::bench_support ${ARGN})
  set_target_properties(${name}_bench
    PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/benchmarks")
  add_dependencies(benchmarks ${name}_bench)
endfunction()

# zolt_add_fuzzer(<name> <library>...)
# The program <name>_fuzz, from <name>.cpp. Its seed inputs, if any, are in corpus/<name>.
function(zolt_add_fuzzer name)
  add_executable(${name}_fuzz ${name}.cpp)
  target_link_libraries(${name}_fuzz PRIVATE ${ARGN})
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name}_fuzz
    PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/fuzzers")
  add_dependencies(fuzzers ${name}_fuzz)
endfunction()
