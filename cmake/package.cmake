# Debian packages of the install components (cmake/install.cmake), made by
# `cmake --build <build> --target package` (or cpack in the build tree):
#   libvyx1     the shared library (libvyx.so.1, its SONAME, and the file it
#               names), depending on the libc it was built against;
#   libvyx-dev  headers, static library, the bare libvyx.so, pkg-config and
#               CMake packages and vyx(3), depending on exactly this libvyx1.
# Installed under /usr whatever prefix the build tree was given.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vyx)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "vyx")
set(CPACK_PACKAGE_CONTACT "vyx maintainers <vyx@localhost>")
# The first line of each package's description; the components' texts follow.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CGI and FastCGI support library")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # name_version_arch.deb
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvyx${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "vyx reads the CGI environment, form data, uploads and cookies, writes
response headers and pages, and serves the same program as a FastCGI
backend. This package holds the shared library.")
# The libc version from the symbols the library uses (dpkg-shlibdeps), and
# a shlibs file for the programs linked against it; ldconfig runs after
# install and removal.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvyx-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "vyx reads the CGI environment, form data, uploads and cookies, writes
response headers and pages, and serves the same program as a FastCGI
backend. This package holds the C header and its C++ face, the static
library, the pkg-config and CMake packages and the manual page vyx(3).")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (= ${PROJECT_VERSION})")

include(CPack)
