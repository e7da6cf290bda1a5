# SPDX-License-Identifier: MIT
# Runs CMD (program and arguments joined by "|") and fails unless it exits
# with EXPECT; prints what it printed.
#   cmake -DEXPECT=2 "-DCMD=prog|arg1|arg2" -P expect_exit.cmake
string(REPLACE "|" ";" cmd "${CMD}")
execute_process(COMMAND ${cmd} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT "${rc}" STREQUAL "${EXPECT}")
  message(FATAL_ERROR "exit status ${rc}, expected ${EXPECT}")
endif()
