# A Debian package of everything `cmake --install` installs: the library
# (with its SONAME links and a shlibs file), the header, the CMake and
# pkg-config files, the `vorlane` command and the Python package under /usr.
#   cmake --build build && (cd build && cpack -G DEB)
set(VORLANE_PACKAGE_CONTACT "vorlane maintainers <vorlane@localhost>"
    CACHE STRING "Maintainer named in the Debian package")

set(CPACK_PACKAGE_NAME vorlane)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "A C library, the vorlane command and a Python package (with Dask readers) that cut\n"
    "large files into byte ranges ending on a record delimiter, for processing them\n"
    "side by side.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "${VORLANE_PACKAGE_CONTACT}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES OFF)  # keep the symbols the build has

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # vorlane_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies from the linked libraries; a shlibs file for the packages
# that link against this one; ldconfig triggers come with it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3, python3-dask, python3-distributed, python3-pandas")

include(CPack)
