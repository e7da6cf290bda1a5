# SPDX-License-Identifier: MIT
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
if(Python3_Interpreter_FOUND AND TARGET fmbank)
  add_test(NAME banks.generator_reads_fmbk_like_the_lump
    COMMAND ${CMAKE_COMMAND}
      -DPYTHON=${Python3_EXECUTABLE}
      -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DFMBANK=$<TARGET_FILE:fmbank>
      -DWORK=${CMAKE_CURRENT_BINARY_DIR}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/data/banks/check_fmbk_source.cmake)
  set_tests_properties(banks.generator_reads_fmbk_like_the_lump PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED:")
endif()

# What the bank file module allocates, counted by wrapping calloc (GNU ld).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT APPLE)
  add_executable(test_fmbk_alloc ${CMAKE_CURRENT_SOURCE_DIR}/data/banks/fmbk_alloc_check.cpp
                                 ${PROJECT_SOURCE_DIR}/src/fmbk_file.cpp)
  target_include_directories(test_fmbk_alloc PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(test_fmbk_alloc PRIVATE GTest::gtest GTest::gtest_main)
  target_link_options(test_fmbk_alloc PRIVATE -Wl,--wrap=calloc)
  gtest_discover_tests(test_fmbk_alloc DISCOVERY_TIMEOUT 60)
endif()
