# Compares the dynamic symbols the library defines with the functions the
# public header declares. Run with -DLIBRARY=... -DHEADER=...
execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE nm_out
                RESULT_VARIABLE nm_rc)
if(NOT nm_rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${nm_out}")
set(exported "")
foreach(line IN LISTS lines)
  string(REGEX MATCH "[^ ]+$" name "${line}")
  # Linker-defined version nodes carry no code.
  if(NOT name MATCHES "^VORLANE_|^_")
    list(APPEND exported ${name})
  endif()
endforeach()
list(SORT exported)

file(READ ${HEADER} header)
string(REGEX MATCHALL "VORLANE_API [^(]*[ *](vorlane_[a-z_]+)\\(" decls "${header}")
set(declared "")
foreach(decl IN LISTS decls)
  string(REGEX MATCH "vorlane_[a-z_]+" name "${decl}")
  list(APPEND declared ${name})
endforeach()
list(SORT declared)

if(NOT exported STREQUAL declared)
  message(FATAL_ERROR "exported symbols differ from the header\n  exported: ${exported}\n  declared: ${declared}")
endif()
list(LENGTH exported n)
message(STATUS "exported symbols match the header (${n} functions)")
