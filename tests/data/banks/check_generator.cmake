# Runs the bank database generator into the build tree and checks that it
# gives back the committed source byte for byte.
# -DPYTHON=... -DSOURCE_DIR=... -DOUTPUT=...
execute_process(
  COMMAND ${PYTHON} ${SOURCE_DIR}/tools/gen_bankdb.py --output ${OUTPUT}
  RESULT_VARIABLE rc)
if(rc EQUAL 77)
  message("SKIPPED: the Freedoom package is not installed")
  return()
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gen_bankdb.py failed with ${rc}")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT} ${SOURCE_DIR}/src/inst_db.cpp
  RESULT_VARIABLE diff)
if(NOT diff EQUAL 0)
  message(FATAL_ERROR "src/inst_db.cpp differs from the generator's output ${OUTPUT}")
endif()
