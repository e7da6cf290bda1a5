# SPDX-License-Identifier: MIT
# opltrace on the command line: a good trace renders, bad input fails with 1,
# usage errors with 2.
if(TARGET opltrace)
  set(_traces ${PROJECT_SOURCE_DIR}/tests/data/traces)
  add_test(NAME opltrace_renders_own_trace
           COMMAND opltrace --core exact ${_traces}/clip.trace ${CMAKE_CURRENT_BINARY_DIR}/clip.raw)
  add_test(NAME opltrace_speed_mode COMMAND opltrace --core exact ${_traces}/clip.trace -)
  set_tests_properties(opltrace_speed_mode PROPERTIES PASS_REGULAR_EXPRESSION "18000 frames in .* frames/s")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/bad.trace "w 020 01\nd 10\nw 300 00\n")
  add_test(NAME opltrace_rejects_bad_line
           COMMAND opltrace --core exact ${CMAKE_CURRENT_BINARY_DIR}/bad.trace -)
  set_tests_properties(opltrace_rejects_bad_line PROPERTIES WILL_FAIL TRUE)
  add_test(NAME opltrace_reports_bad_line
           COMMAND opltrace --core exact ${CMAKE_CURRENT_BINARY_DIR}/bad.trace -)
  set_tests_properties(opltrace_reports_bad_line PROPERTIES PASS_REGULAR_EXPRESSION "line 3: bad register")
  # Exit status 1 for input the tool cannot use, 2 for usage errors.
  set(_cases
    "opltrace_rejects_missing_file 1 --core|exact|${_traces}/none.trace|-"
    "opltrace_rejects_unavailable_emulator 1 --emu|9|${_traces}/clip.trace|-"
    "opltrace_usage_unknown_core 2 --core|slow|${_traces}/clip.trace|-"
    "opltrace_usage_bad_emulator_id 2 --emu|x9|${_traces}/clip.trace|-"
    "opltrace_usage_missing_output 2 ${_traces}/clip.trace"
    "opltrace_usage_unknown_option 2 --chip|exact|${_traces}/clip.trace|-")
  foreach(_case ${_cases})
    separate_arguments(_f UNIX_COMMAND "${_case}")
    list(GET _f 0 _name)
    list(GET _f 1 _code)
    list(GET _f 2 _args)
    add_test(NAME ${_name} COMMAND ${CMAKE_COMMAND} -DEXPECT=${_code}
      "-DCMD=$<TARGET_FILE:opltrace>|${_args}" -P ${CMAKE_CURRENT_SOURCE_DIR}/scripts/expect_exit.cmake)
  endforeach()
  add_test(NAME opltrace_usage_names_the_output_format COMMAND opltrace)
  set_tests_properties(opltrace_usage_names_the_output_format PROPERTIES
    PASS_REGULAR_EXPRESSION "signed 16-bit little-endian.*stereo frames at 49716 Hz")
  add_test(NAME opltrace_emulator_id COMMAND opltrace --emu 0 ${_traces}/clip.trace -)
endif()
