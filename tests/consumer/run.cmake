# SPDX-License-Identifier: MIT
# Configures, builds and runs the consumer project in BINARY:
#   cmake -DBINARY=dir -DGENERATOR=gen [-DPREFIX=install] [-DKORVEL_SOURCE=src]
#         [-DCXX=ON] -DRUN=prog|prog... -P run.cmake
# Prints "consumer ok" once per program that passed.
set(args -S ${CMAKE_CURRENT_LIST_DIR} -B ${BINARY} -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release)
if(PREFIX)
  list(APPEND args -DCMAKE_PREFIX_PATH=${PREFIX})
endif()
if(KORVEL_SOURCE)
  list(APPEND args -DKORVEL_SOURCE=${KORVEL_SOURCE})
endif()
if(CXX)
  list(APPEND args -DCONSUMER_CXX=ON)
endif()
file(REMOVE_RECURSE ${BINARY})
execute_process(COMMAND ${CMAKE_COMMAND} ${args} RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} -j 4 RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "build failed:\n${out}")
endif()
string(REPLACE "|" ";" programs "${RUN}")
foreach(p ${programs})
  execute_process(COMMAND ${BINARY}/${p} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  message("${p}: ${out}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${p} failed")
  endif()
endforeach()
