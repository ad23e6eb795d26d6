# cmake -DBUILD=<build folder> -DCONSUMER=<project> -DVERSION=<x.y.z> [-DSANITIZE=<kinds>]
#   [-DTOOLCHAIN=<toolchain file> -DRUNNER=<program that runs the host>] -P install_and_build.cmake
string(RANDOM LENGTH 12 suffix)
set(work "${BUILD}/install-test-${suffix}")
# A sanitized library needs the sanitizer's runtime in the host as well.
set(flags "")
if(SANITIZE)
  set(flags "-DCMAKE_C_FLAGS=-fsanitize=${SANITIZE}" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=${SANITIZE}")
endif()
set(host "${work}/build/host")
if(TOOLCHAIN)
  # The installed package lies outside the toolchain's roots, which a search would stay within.
  list(APPEND flags "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}"
    "-Dzoltiolib_DIR=${work}/prefix/lib/cmake/zoltiolib")
endif()
if(RUNNER)
  set(host "${RUNNER}" --path "${work}/prefix/bin" "${host}.exe")
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(failed)
    file(REMOVE_RECURSE "${work}")
    message(FATAL_ERROR "${ARGN}\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

run("${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${work}/prefix")
run("${CMAKE_COMMAND}" -S "${CONSUMER}" -B "${work}/build" -G Ninja
  "-DCMAKE_PREFIX_PATH=${work}/prefix" "-DEXPECTED_VERSION=${VERSION}" ${flags})
run("${CMAKE_COMMAND}" --build "${work}/build")
run(${host})
# A Windows program ends its lines with CR LF.
string(REPLACE "\r\n" "\n" output "${output}")
file(REMOVE_RECURSE "${work}")
if(NOT output STREQUAL "${VERSION}\n")
  message(FATAL_ERROR "The host printed \"${output}\", not the version ${VERSION}")
endif()
