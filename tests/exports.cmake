# SPDX-License-Identifier: MIT
# The shared library exports the kvl_* interface and nothing else.
find_program(KORVEL_NM NAMES nm)
if(TARGET korvel_shared AND KORVEL_NM AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_test(NAME library.exports_only_the_interface
    COMMAND ${CMAKE_COMMAND} -DNM=${KORVEL_NM} -DLIB=$<TARGET_FILE:korvel_shared>
      -P ${CMAKE_CURRENT_SOURCE_DIR}/scripts/check_exports.cmake)
endif()
