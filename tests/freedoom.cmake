# SPDX-License-Identifier: MIT
# Every music lump of Debian's freedoom WADs renders with fmtape, without
# error and not silent.
set(KORVEL_FREEDOOM_WADS /usr/share/games/doom/freedoom1.wad /usr/share/games/doom/freedoom2.wad)
set(KORVEL_FREEDOOM_FOUND ON)
foreach(wad ${KORVEL_FREEDOOM_WADS})
  if(NOT EXISTS ${wad})
    set(KORVEL_FREEDOOM_FOUND OFF)
  endif()
endforeach()
find_package(Python3 COMPONENTS Interpreter QUIET)

if(NOT KORVEL_WITH_BANK_DB)
  add_test(NAME freedoom.skipped
    COMMAND ${CMAKE_COMMAND} -E echo "fmtape plays the embedded bank, which this build has not: skipped")
  set_tests_properties(freedoom.skipped PROPERTIES SKIP_REGULAR_EXPRESSION "skipped")
elseif(TARGET fmtape AND KORVEL_FREEDOOM_FOUND AND Python3_FOUND)
  set(songs_dir ${PROJECT_BINARY_DIR}/freedoom-songs)
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/extract_wad_music.py ${songs_dir} ${KORVEL_FREEDOOM_WADS}
    OUTPUT_VARIABLE songs OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot extract the freedoom music lumps")
  endif()
  string(REPLACE "\n" ";" songs "${songs}")
  # Under the sanitizers everything runs many times slower.
  if(KORVEL_SANITIZE)
    set(seconds 4)
  else()
    set(seconds 30)
  endif()
  foreach(song ${songs})
    get_filename_component(name ${song} NAME_WE)
    add_test(NAME freedoom.${name}
      COMMAND fmtape ${song} ${songs_dir}/${name}.wav ${seconds})
    set_tests_properties(freedoom.${name} PROPERTIES
      PASS_REGULAR_EXPRESSION "rendered [1-9][0-9]* frames of OPL3"
      FAIL_REGULAR_EXPRESSION "peak 0,;cannot"
      TIMEOUT 300)
  endforeach()
else()
  add_test(NAME freedoom.skipped COMMAND ${CMAKE_COMMAND} -E echo "freedoom is not installed: skipped")
  set_tests_properties(freedoom.skipped PROPERTIES SKIP_REGULAR_EXPRESSION "skipped")
endif()
