# Language level, warnings and sanitizers, for every target of the project.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_STANDARD 11)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
# Debian's gRPC and abseil are built with NDEBUG, and their headers must agree with them.
set(CMAKE_C_FLAGS_SANITIZE "-O1 -g1 -fno-omit-frame-pointer -DNDEBUG")
set(CMAKE_CXX_FLAGS_SANITIZE "${CMAKE_C_FLAGS_SANITIZE} -D_GLIBCXX_ASSERTIONS")

add_compile_options(-Wall -Wextra -Wpedantic -Werror)
# Designated initialisers leave members out on purpose.
add_compile_options(-Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 raises these falsely inside std::string and std::optional (bugs 105329 and 80635).
  add_compile_options(-Wno-restrict -Wno-maybe-uninitialized)
endif()

if(ZOLT_SANITIZE)
  add_compile_options(-fsanitize=${ZOLT_SANITIZE} -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ZOLT_SANITIZE})
  if(ZOLT_SANITIZE STREQUAL "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio's handlers pass through fences, which ThreadSanitizer does not model and GCC warns of.
    add_compile_options(-Wno-tsan)
  endif()
endif()

find_program(ZOLT_CCACHE ccache)
if(ZOLT_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER "${ZOLT_CCACHE}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${ZOLT_CCACHE}")
endif()
