# `cmake --install` puts the library, its header and a package configuration under the prefix, so
# that a host's CMake project finds them with `find_package(zoltiolib)` and links
# `zoltiolib::zoltiolib`. Nothing else is installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(zolt_config_dir "${CMAKE_INSTALL_LIBDIR}/cmake/zoltiolib")
set_target_properties(zoltiolibx64 PROPERTIES EXPORT_NAME zoltiolib)
install(TARGETS zoltiolibx64 EXPORT zoltiolib
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/include/zoltiolib.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(EXPORT zoltiolib NAMESPACE zoltiolib:: FILE zoltiolibTargets.cmake
  DESTINATION "${zolt_config_dir}")

configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/zoltiolibConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/zoltiolibConfig.cmake" INSTALL_DESTINATION "${zolt_config_dir}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/zoltiolibConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/zoltiolibConfig.cmake"
  "${PROJECT_BINARY_DIR}/zoltiolibConfigVersion.cmake" DESTINATION "${zolt_config_dir}")
