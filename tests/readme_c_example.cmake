# Runs the README's C example on 8 lines of 4 bytes: 4 partitions of 8 bytes.
set(file ${WORK_DIR}/readme_example_input.txt)
file(WRITE ${file} "aaa\nbbb\nccc\nddd\neee\nfff\nggg\nhhh\n")
execute_process(COMMAND ${EXAMPLE} ${file} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
set(expected "partition 0: 8 bytes\npartition 1: 8 bytes\npartition 2: 8 bytes\npartition 3: 8 bytes\n")
if(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
  message(FATAL_ERROR "example exited ${rc} with output:\n${out}\nexpected:\n${expected}")
endif()
