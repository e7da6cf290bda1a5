# The generator's FMBK path must read the fmbank conversion of the Freedoom
# lump into exactly the entries of set 0: the set shares all its tables.
# -DPYTHON=... -DSOURCE_DIR=... -DFMBANK=... -DWORK=...
set(wad /usr/share/games/doom/freedoom2.wad)
if(NOT EXISTS ${wad})
  message("SKIPPED: the Freedoom package is not installed")
  return()
endif()
execute_process(COMMAND ${FMBANK} convert ${wad} ${WORK}/freedoom_from_wad.fmbk RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "fmbank convert failed with ${rc}")
endif()
execute_process(
  COMMAND ${PYTHON} ${SOURCE_DIR}/tools/gen_bankdb.py --output ${WORK}/inst_db.fmbk_source.cpp
          --fmbk ${WORK}/freedoom_from_wad.fmbk "FMBK (Freedoom, check)" DMX
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gen_bankdb.py failed with ${rc}")
endif()
file(READ ${WORK}/inst_db.fmbk_source.cpp text)
file(READ ${SOURCE_DIR}/src/inst_db.cpp committed)
foreach(table Midi Instruments Operators)
  string(REGEX MATCH "g_embeddedBanks${table}Count = [0-9]+" a "${text}")
  string(REGEX MATCH "g_embeddedBanks${table}Count = [0-9]+" b "${committed}")
  if(NOT a STREQUAL b)
    message(FATAL_ERROR "the FMBK set added entries: '${a}' against '${b}'")
  endif()
endforeach()
string(FIND "${text}" "\"FMBK (Freedoom, check)\"" found)
if(found EQUAL -1)
  message(FATAL_ERROR "the FMBK set is missing from the output")
endif()
