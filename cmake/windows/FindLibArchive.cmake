# LibArchive::LibArchive as the static library of the sysroot, with the compression libraries
# that it needs and the definition that its header wants for static linking.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBARCHIVE_STATIC QUIET IMPORTED_TARGET GLOBAL libarchive)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(LibArchive
  REQUIRED_VARS LIBARCHIVE_STATIC_LINK_LIBRARIES VERSION_VAR LIBARCHIVE_STATIC_VERSION)
if(LibArchive_FOUND AND NOT TARGET LibArchive::LibArchive)
  add_library(LibArchive::LibArchive INTERFACE IMPORTED GLOBAL)
  target_link_libraries(LibArchive::LibArchive INTERFACE PkgConfig::LIBARCHIVE_STATIC)
endif()
