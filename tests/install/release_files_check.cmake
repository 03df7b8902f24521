# The files that name the release follow project(): the Python package's
# version module, debian/changelog, and debian's symbols file, which lists
# exactly the functions the public header exports (a function left out
# would fail the package build, one too many would not exist in the
# library). Run with -DSOURCE_DIR=... -DVERSION=...
file(STRINGS "${SOURCE_DIR}/bindings/python/vorlane/_version.py" python_version REGEX "^VERSION = ")
if(NOT python_version STREQUAL "VERSION = \"${VERSION}\"")
  message(FATAL_ERROR "bindings/python/vorlane/_version.py says ${python_version}, the project is "
                      "${VERSION}: write VERSION = \"${VERSION}\" there")
endif()

file(STRINGS "${SOURCE_DIR}/debian/changelog" first LIMIT_COUNT 1)
if(NOT first MATCHES "^vorlane \\(([^)-]+)(-[^)]*)?\\) ")
  message(FATAL_ERROR "debian/changelog: cannot read its first line: ${first}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "debian/changelog names ${CMAKE_MATCH_1}, the project is ${VERSION}: "
                      "add an entry for ${VERSION} (dch -v ${VERSION})")
endif()

file(READ "${SOURCE_DIR}/include/vorlane.h.in" header)
string(REGEX MATCHALL "VORLANE_API[^;(]*[ *](vorlane_[a-z0-9_]+)\\(" declared "${header}")
list(TRANSFORM declared REPLACE ".*[ *](vorlane_[a-z0-9_]+)\\($" "\\1")
file(STRINGS "${SOURCE_DIR}/debian/libvorlane1.symbols" lines REGEX "^ vorlane_")
list(TRANSFORM lines REPLACE "^ (vorlane_[a-z0-9_]+)@Base [0-9.]+$" "\\1" OUTPUT_VARIABLE listed)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^ vorlane_[a-z0-9_]+@Base [0-9]+\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "debian/libvorlane1.symbols: not '<function>@Base <release>': ${line}")
  endif()
endforeach()
list(SORT declared)
list(SORT listed)
if(NOT declared STREQUAL listed)
  set(missing ${declared})
  list(REMOVE_ITEM missing ${listed})
  set(extra ${listed})
  list(REMOVE_ITEM extra ${declared})
  message(FATAL_ERROR "debian/libvorlane1.symbols does not list the header's functions; "
                      "missing: ${missing}; not in the header: ${extra}")
endif()
list(LENGTH declared count)
message(STATUS "debian/: version ${VERSION}, ${count} functions in the symbols file")
