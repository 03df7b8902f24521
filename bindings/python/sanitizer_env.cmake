# A library built with a sanitizer can only be loaded into an interpreter
# that has the sanitizer's runtime preloaded. Sets
#   VORLANE_SANITIZER_PRELOAD      the runtime(s) to preload, or empty
#   VORLANE_PYTHON_SANITIZER_ENV   the environment (NAME=VALUE list) a Python
#                                  process loading the library needs
set(VORLANE_SANITIZER_PRELOAD "")
set(VORLANE_PYTHON_SANITIZER_ENV "")
foreach(runtime address:libasan.so thread:libtsan.so)
  string(REPLACE ":" ";" runtime "${runtime}")
  list(GET runtime 0 sanitizer)
  list(GET runtime 1 file)
  if(VORLANE_SANITIZE MATCHES "${sanitizer}")
    execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=${file}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    # Only a runtime the compiler actually ships as a shared library can be
    # preloaded (gcc does; clang links its runtime into executables).
    if(IS_ABSOLUTE "${path}" AND EXISTS "${path}")
      list(APPEND VORLANE_SANITIZER_PRELOAD "${path}")
    endif()
  endif()
endforeach()
if(VORLANE_SANITIZER_PRELOAD)
  list(JOIN VORLANE_SANITIZER_PRELOAD ":" VORLANE_SANITIZER_PRELOAD)
  # The interpreter itself is not instrumented and keeps memory until exit.
  set(VORLANE_PYTHON_SANITIZER_ENV "LD_PRELOAD=${VORLANE_SANITIZER_PRELOAD}"
      "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
endif()
