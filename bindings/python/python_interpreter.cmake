# Picks the Python interpreter for the binding's tests and installation.
#
# Debian's python3-dask, python3-distributed, python3-pandas and python3-mypy
# serve Debian's own /usr/bin/python3, which need not be the `python3` found
# first on PATH (pyenv, a virtual environment). Unless Python3_EXECUTABLE is
# given, the first of /usr/bin/python3 and python3 on PATH that imports Dask,
# distributed and pandas is used, else the first that runs. Sets
#   Python3_EXECUTABLE             (through find_package)
#   VORLANE_PYTHON_HAS_DASK        the interpreter runs vorlane.dask
#   VORLANE_PYTHON_HAS_MYPY        the interpreter has mypy
#   VORLANE_PYTHON_HAS_PYTEST      the interpreter has pytest (to run Dask's
#                                  own test files)
#   VORLANE_PYTHON_VERSION_SHORT   e.g. 3.11
#   VORLANE_PYTHON_DEBIAN          Debian's layout: dist-packages, with
#                                  lib/python3/dist-packages for prefix /usr
include_guard(GLOBAL)

set(vorlane_dask_probe "import dask.bag, dask.dataframe, distributed, pandas")
if(NOT Python3_EXECUTABLE)
  set(vorlane_candidates "")
  if(EXISTS /usr/bin/python3)
    list(APPEND vorlane_candidates /usr/bin/python3)
  endif()
  find_program(vorlane_path_python3 NAMES python3 NO_CACHE)
  if(vorlane_path_python3)
    list(APPEND vorlane_candidates "${vorlane_path_python3}")
  endif()
  set(vorlane_picked "")
  foreach(candidate IN LISTS vorlane_candidates)
    execute_process(COMMAND "${candidate}" -c "${vorlane_dask_probe}"
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(rc EQUAL 0)
      set(vorlane_picked "${candidate}")
      break()
    endif()
  endforeach()
  if(NOT vorlane_picked AND vorlane_candidates)
    list(GET vorlane_candidates 0 vorlane_picked)
  endif()
  if(vorlane_picked)
    set(Python3_EXECUTABLE "${vorlane_picked}" CACHE FILEPATH "Python interpreter")
  endif()
endif()
find_package(Python3 3.8 REQUIRED COMPONENTS Interpreter)

execute_process(COMMAND "${Python3_EXECUTABLE}" -c "${vorlane_dask_probe}"
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
set(VORLANE_PYTHON_HAS_DASK OFF)
if(rc EQUAL 0)
  set(VORLANE_PYTHON_HAS_DASK ON)
endif()
execute_process(COMMAND "${Python3_EXECUTABLE}" -c "import mypy.api"
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
set(VORLANE_PYTHON_HAS_MYPY OFF)
if(rc EQUAL 0)
  set(VORLANE_PYTHON_HAS_MYPY ON)
endif()
execute_process(COMMAND "${Python3_EXECUTABLE}" -c "import pytest"
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
set(VORLANE_PYTHON_HAS_PYTEST OFF)
if(rc EQUAL 0)
  set(VORLANE_PYTHON_HAS_PYTEST ON)
endif()
execute_process(COMMAND "${Python3_EXECUTABLE}" -c
                  "import sysconfig; print('ON' if 'deb_system' in sysconfig.get_scheme_names() else 'OFF')"
                OUTPUT_VARIABLE VORLANE_PYTHON_DEBIAN OUTPUT_STRIP_TRAILING_WHITESPACE)
set(VORLANE_PYTHON_VERSION_SHORT "${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}")
message(STATUS "Python for the binding: ${Python3_EXECUTABLE} (${Python3_VERSION}; "
               "Dask: ${VORLANE_PYTHON_HAS_DASK}, mypy: ${VORLANE_PYTHON_HAS_MYPY}, "
               "pytest: ${VORLANE_PYTHON_HAS_PYTEST}, "
               "Debian layout: ${VORLANE_PYTHON_DEBIAN})")
if(NOT VORLANE_PYTHON_HAS_DASK)
  message(WARNING "${Python3_EXECUTABLE} cannot import Dask, distributed and pandas: the "
                  "vorlane.dask tests are left out. Run scripts/install-deps.sh, or pass "
                  "-DPython3_EXECUTABLE=<an interpreter that has them>.")
endif()

# Where the Python package goes under a prefix, as that prefix's python3
# looks for it: Debian's python3 searches /usr/lib/python3/dist-packages for
# its own packages and /usr/local/lib/python3.X/dist-packages for local ones.
if(VORLANE_PYTHON_DEBIAN)
  set(VORLANE_PYTHON_SYSTEM_DIR "lib/python3/dist-packages")
  set(VORLANE_PYTHON_LOCAL_DIR "lib/python${VORLANE_PYTHON_VERSION_SHORT}/dist-packages")
else()
  set(VORLANE_PYTHON_SYSTEM_DIR "lib/python${VORLANE_PYTHON_VERSION_SHORT}/site-packages")
  set(VORLANE_PYTHON_LOCAL_DIR "${VORLANE_PYTHON_SYSTEM_DIR}")
endif()
