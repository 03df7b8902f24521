# A library built with a sanitizer can only be loaded into an interpreter
# that has the sanitizer's runtime preloaded. Sets VORLANE_PYTHON_SANITIZER_ENV
# to the environment (a list of NAME=VALUE) Python tests need for that.
set(VORLANE_PYTHON_SANITIZER_ENV "")
set(vorlane_preload "")
foreach(runtime address:libasan.so thread:libtsan.so)
  string(REPLACE ":" ";" runtime "${runtime}")
  list(GET runtime 0 sanitizer)
  list(GET runtime 1 file)
  if(VORLANE_SANITIZE MATCHES "${sanitizer}")
    execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=${file}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND vorlane_preload "${path}")
  endif()
endforeach()
if(vorlane_preload)
  list(JOIN vorlane_preload ":" vorlane_preload)
  # The interpreter itself is not instrumented and keeps memory until exit.
  list(APPEND VORLANE_PYTHON_SANITIZER_ENV "LD_PRELOAD=${vorlane_preload}"
       "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
endif()
