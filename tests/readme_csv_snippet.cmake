# The README's CSV snippet compiles, as strict C99 against the public header:
# the block after the "CSV as a reader reads it" heading, put in a function
# that holds the handle it uses.
file(READ ${README} text)
string(FIND "${text}" "## CSV as a reader reads it" at)
string(SUBSTRING "${text}" ${at} -1 text)
string(FIND "${text}" "```c\n" begin)
string(FIND "${text}" "\n```\n" end)
if(at EQUAL -1 OR begin EQUAL -1 OR end LESS begin)
  message(FATAL_ERROR "README has no C block under \"CSV as a reader reads it\"")
endif()
math(EXPR begin "${begin} + 5")
math(EXPR length "${end} - ${begin}")
string(SUBSTRING "${text}" ${begin} ${length} snippet)
file(WRITE ${WORK_DIR}/readme_csv_snippet.c
     "#include <stdio.h>\n#include <vorlane.h>\nint main(int argc, char **argv) {\n"
     "MappedFile *f = vorlane_open(argc > 1 ? argv[1] : \"orders.csv\");\n"
     "${snippet}\n(void)n;\nvorlane_free(f);\nreturn 0;\n}\n")
execute_process(COMMAND ${C_COMPILER} -std=c99 -pedantic -Wall -Wextra -Werror -fsyntax-only
                        -I${HEADER_DIR} ${WORK_DIR}/readme_csv_snippet.c
                RESULT_VARIABLE rc ERROR_VARIABLE errors)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the README's CSV snippet does not compile:\n${errors}")
endif()
