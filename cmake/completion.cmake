# Writes the completion script that the built client prints for one shell:
#   cmake -DEXE=build/tolvane -DSHELL_NAME=bash -DOUT=build/completions/bash/tolvane -P completion.cmake
# A failing or silent command fails the build rather than installing an empty script.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${EXE} completion ${SHELL_NAME} OUTPUT_VARIABLE script ERROR_VARIABLE err
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR script STREQUAL "")
  message(FATAL_ERROR "`${EXE} completion ${SHELL_NAME}` gave no script (${rc}): ${err}")
endif()
if(EXISTS ${OUT})
  file(READ ${OUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL script)
  file(WRITE ${OUT} "${script}")
endif()
