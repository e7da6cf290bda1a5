# Bank area: the embedded database must be what the generator makes of its sources.
find_package(Python3 COMPONENTS Interpreter QUIET)
if(Python3_Interpreter_FOUND)
  add_test(NAME banks.generator_reproduces_inst_db
    COMMAND ${CMAKE_COMMAND}
      -DPYTHON=${Python3_EXECUTABLE}
      -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DOUTPUT=${CMAKE_CURRENT_BINARY_DIR}/inst_db.generated.cpp
      -P ${CMAKE_CURRENT_SOURCE_DIR}/data/banks/check_generator.cmake)
  set_tests_properties(banks.generator_reproduces_inst_db PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED:")
endif()
