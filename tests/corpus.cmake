# SPDX-License-Identifier: MIT
# fmtape renders every format: one run per real file of the shared corpus
# (listed in its SOURCES.tsv, never copied into the repository), without error
# and, unless the file has no notes, not silent.
set(corpus_dir "${KORVEL_SHARED_DIR}/corpus")
if(DEFINED ENV{KORVEL_SHARED_DIR} AND NOT "$ENV{KORVEL_SHARED_DIR}" STREQUAL "")
  set(corpus_dir "$ENV{KORVEL_SHARED_DIR}/corpus")
endif()
# Placeholder songs without a single note render silence.
set(KORVEL_CORPUS_SILENT "mus/freedoom_dummy.mus")

if(NOT KORVEL_WITH_BANK_DB)
  add_test(NAME corpus.fmtape.skipped
    COMMAND ${CMAKE_COMMAND} -E echo "fmtape plays the embedded bank, which this build has not: skipped")
  set_tests_properties(corpus.fmtape.skipped PROPERTIES SKIP_REGULAR_EXPRESSION "skipped")
elseif(TARGET fmtape AND EXISTS "${corpus_dir}/SOURCES.tsv")
  file(STRINGS "${corpus_dir}/SOURCES.tsv" corpus_lines)
  list(REMOVE_AT corpus_lines 0)
  set(out_dir ${PROJECT_BINARY_DIR}/corpus-renders)
  file(MAKE_DIRECTORY ${out_dir})
  if(KORVEL_SANITIZE)
    set(seconds 4)
  else()
    set(seconds 30)
  endif()
  foreach(line ${corpus_lines})
    string(REPLACE "\t" ";" fields "${line}")
    list(GET fields 0 file)
    # Instrument banks are not songs.
    if(NOT EXISTS "${corpus_dir}/${file}" OR file MATCHES "^banks/")
      continue()
    endif()
    string(TOLOWER "${file}" lower)
    if(NOT KORVEL_WITH_GAME_FORMATS AND NOT lower MATCHES "\\.(mid|midi|rmi)$")
      continue()
    endif()
    string(REGEX REPLACE "[^A-Za-z0-9]" "_" name "${file}")
    add_test(NAME corpus.fmtape.${name}
      COMMAND fmtape ${corpus_dir}/${file} ${out_dir}/${name}.wav ${seconds})
    set(fail "cannot;out of memory")
    list(FIND KORVEL_CORPUS_SILENT "${file}" silent)
    if(silent EQUAL -1)
      list(APPEND fail "peak 0,")
    endif()
    set_tests_properties(corpus.fmtape.${name} PROPERTIES
      PASS_REGULAR_EXPRESSION "rendered [1-9][0-9]* frames of OPL[23]"
      FAIL_REGULAR_EXPRESSION "${fail}"
      TIMEOUT 300)
  endforeach()
else()
  add_test(NAME corpus.fmtape.skipped
    COMMAND ${CMAKE_COMMAND} -E echo "shared corpus not found at ${corpus_dir}: skipped")
  set_tests_properties(corpus.fmtape.skipped PROPERTIES SKIP_REGULAR_EXPRESSION "skipped")
endif()
