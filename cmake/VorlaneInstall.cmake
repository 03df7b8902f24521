# Installation: the shared library with its SONAME links, the header, a CMake
# package (vorlane::vorlane) and a pkg-config file. The command and its
# manual page install themselves from tools/, the Python package from here
# when asked. Debian's packages are made from the same installation
# (debian/rules).
include(CMakePackageConfigHelpers)

set(VORLANE_CMAKE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/vorlane"
    CACHE STRING "Where the CMake package files go, relative to the prefix")
option(VORLANE_PC_RELOCATABLE
       "vorlane.pc finds its prefix from its own place (OFF: names the configured prefix)" ON)
option(VORLANE_INSTALL_PYTHON "Install the Python package (bindings/python/vorlane)" ON)
set(VORLANE_PYTHON_INSTALL_DIR ""
    CACHE STRING "Where the Python package goes, relative to the prefix (empty: where the prefix's python3 looks)")
# The old fixed default, kept in older build trees, is not where Debian's
# python3 looks: take it as "not set".
if(VORLANE_PYTHON_INSTALL_DIR STREQUAL "${CMAKE_INSTALL_LIBDIR}/python3/site-packages")
  set_property(CACHE VORLANE_PYTHON_INSTALL_DIR PROPERTY VALUE "")
endif()

install(TARGETS vorlane EXPORT vorlaneTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
                COMPONENT Runtime NAMELINK_COMPONENT Development)
install(FILES ${VORLANE_HEADER_DIR}/vorlane.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)

install(EXPORT vorlaneTargets NAMESPACE vorlane::
        DESTINATION ${VORLANE_CMAKE_INSTALL_DIR} COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vorlaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vorlaneConfig.cmake
  INSTALL_DESTINATION ${VORLANE_CMAKE_INSTALL_DIR})
# Same major version, same interface: 1.x consumers take any 1.y >= x.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vorlaneConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vorlaneConfig.cmake
              ${PROJECT_BINARY_DIR}/vorlaneConfigVersion.cmake
        DESTINATION ${VORLANE_CMAKE_INSTALL_DIR} COMPONENT Development)

# The .pc file finds its prefix from its own place (${pcfiledir}), so that
# `cmake --install --prefix` anywhere gives a working file. Absolute
# directories given at configure time are written as they are. A system
# package, never relocated, names its prefix (VORLANE_PC_RELOCATABLE=OFF):
# pkg-config then recognises /usr/include and the multiarch library
# directory as the compiler's own and leaves them out of the flags.
file(RELATIVE_PATH vorlane_pc_up "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" vorlane_pc_up "${vorlane_pc_up}")
set(VORLANE_PC_PREFIX "\${pcfiledir}/${vorlane_pc_up}")
if(NOT VORLANE_PC_RELOCATABLE)
  set(VORLANE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
endif()
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(VORLANE_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(VORLANE_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VORLANE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/vorlane.pc.in ${PROJECT_BINARY_DIR}/vorlane.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vorlane.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)

if(VORLANE_INSTALL_PYTHON)
  # The package's folder depends on the prefix given at install time
  # (`cmake --install --prefix`), so a script chooses it then, and records
  # there where the library is relative to the package, for the package to
  # load the library installed with it.
  include(${PROJECT_SOURCE_DIR}/bindings/python/python_interpreter.cmake)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/VorlanePythonInstall.cmake.in
                 ${PROJECT_BINARY_DIR}/VorlanePythonInstall.cmake @ONLY)
  install(SCRIPT ${PROJECT_BINARY_DIR}/VorlanePythonInstall.cmake COMPONENT Python)
endif()
