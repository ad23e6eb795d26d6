# Cross-builds for 64-bit Windows with MinGW-w64 and its POSIX thread model, which std::thread needs.
# ZOLT_WINDOWS_SYSROOT is the folder of the cross-built dependencies (scripts/windows/deps).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# try_compile runs this file again, in a project of its own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZOLT_WINDOWS_SYSROOT)
if(NOT ZOLT_WINDOWS_SYSROOT AND DEFINED ENV{ZOLT_WINDOWS_SYSROOT})
  set(ZOLT_WINDOWS_SYSROOT "$ENV{ZOLT_WINDOWS_SYSROOT}")
endif()

set(CMAKE_FIND_ROOT_PATH "${ZOLT_WINDOWS_SYSROOT}" /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Programs and the DLL carry the C++ runtime and the thread library, and need no DLL but Windows'.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
# Every dependency is a static library, and its pkg-config file lists what it needs in turn.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(ENV{PKG_CONFIG_LIBDIR} "${ZOLT_WINDOWS_SYSROOT}/lib/pkgconfig:${ZOLT_WINDOWS_SYSROOT}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR "${ZOLT_WINDOWS_SYSROOT}")

# The header-only libraries are linked into the sysroot's include folder.
if(ZOLT_WINDOWS_SYSROOT)
  set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES "${ZOLT_WINDOWS_SYSROOT}/include")
  set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${ZOLT_WINDOWS_SYSROOT}/include")
endif()

# A module of this folder replaces CMake's own where a static library needs more than it knows.
list(APPEND CMAKE_MODULE_PATH "${CMAKE_CURRENT_LIST_DIR}/windows")

# Tests and their discovery run under Wine, finding the library in the build folder.
set(CMAKE_CROSSCOMPILING_EMULATOR
  "${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/wine;--path;${CMAKE_BINARY_DIR}")
