# opltrace on the command line: a good trace renders, bad input fails with 1.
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
  add_test(NAME opltrace_rejects_missing_file COMMAND opltrace --core exact ${_traces}/none.trace -)
  add_test(NAME opltrace_rejects_unknown_core COMMAND opltrace --core slow ${_traces}/clip.trace -)
  add_test(NAME opltrace_rejects_bad_emulator COMMAND opltrace --emu 9 ${_traces}/clip.trace -)
  add_test(NAME opltrace_rejects_usage COMMAND opltrace ${_traces}/clip.trace)
  set_tests_properties(opltrace_rejects_missing_file opltrace_rejects_unknown_core
                       opltrace_rejects_bad_emulator opltrace_rejects_usage PROPERTIES WILL_FAIL TRUE)
  add_test(NAME opltrace_emulator_id COMMAND opltrace --emu 0 ${_traces}/clip.trace -)
endif()
