# What `cmake --install` puts under the prefix: vyx.h and its C++ face
# vyx.hpp, libvyx.a, libvyx.so (libvyx.so -> libvyx.so.1 ->
# libvyx.so.1.0.0), vyx.pc for pkg-config, the CMake package that
# find_package(vyx) reads and the manual page vyx(3). internal.h stays
# behind: programs see vyx.h and vyx.hpp only.
#
# Two components, the two Debian packages cmake/package.cmake makes: "runtime"
# (libvyx1) is the shared library alone, "dev" (libvyx-dev) everything a
# program is built with.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VYX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vyx)

install(FILES ${PROJECT_SOURCE_DIR}/library/vyx.h
              ${PROJECT_SOURCE_DIR}/library/vyx.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/docs/vyx.3
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)

# vyx::vyx is the archive, as in this tree: a CGI program starts once per
# request, and a static link spares it the loading of one more library.
# vyx::vyx_shared is there for those who want one copy on the machine.
# The versioned files of the shared library are the runtime; the bare
# libvyx.so that -lvyx finds belongs to development.
install(TARGETS vyx vyx_shared EXPORT vyxTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
    NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT vyxTargets NAMESPACE vyx:: DESTINATION ${VYX_CMAKE_DIR}
  COMPONENT dev)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vyxConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vyxConfig.cmake
  INSTALL_DESTINATION ${VYX_CMAKE_DIR})
# Version 1.x stays source- and binary-compatible with 1.0 (the SONAME is
# libvyx.so.1), so any 1.y satisfies find_package(vyx 1.x).
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vyxConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vyxConfig.cmake
              ${PROJECT_BINARY_DIR}/vyxConfigVersion.cmake
  DESTINATION ${VYX_CMAKE_DIR} COMPONENT dev)

# vyx.pc finds the prefix from its own place (${pcfiledir}), so a tree
# installed with `cmake --install --prefix` elsewhere, or moved, still works.
set(VYX_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(VYX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(VYX_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(VYX_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH VYX_PC_UP "/${VYX_PC_DIR}" "/")
  string(REGEX REPLACE "/$" "" VYX_PC_UP "${VYX_PC_UP}")
  set(VYX_PC_PREFIX "\${pcfiledir}/${VYX_PC_UP}")
  set(VYX_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(VYX_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/vyx.pc.in
  ${PROJECT_BINARY_DIR}/vyx.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vyx.pc DESTINATION ${VYX_PC_DIR}
  COMPONENT dev)
