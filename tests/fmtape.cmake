# SPDX-License-Identifier: MIT
# fmtape and the tools' shared helpers: the helper tests link the helpers.
if(TARGET test_cli_common)
  if(TARGET korvel_cli)
    target_link_libraries(test_cli_common PRIVATE korvel_cli)
  else()
    set_target_properties(test_cli_common PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endif()
