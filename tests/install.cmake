# SPDX-License-Identifier: MIT
# Installs korvel into a scratch prefix and builds host programs against it
# with find_package and with pkg-config, and against the sources with
# add_subdirectory: C-only projects against the static and the shared library.
set(KORVEL_INSTALL_CHECK_DIR ${PROJECT_BINARY_DIR}/install-check)
set(_prefix ${KORVEL_INSTALL_CHECK_DIR}/prefix)
set(_consumer ${CMAKE_CURRENT_SOURCE_DIR}/consumer)
if(NOT KORVEL_SANITIZE AND EXISTS ${PROJECT_SOURCE_DIR}/src/korvel.cpp)
  # A static-only build has only the static consumers.
  if(KORVEL_BUILD_SHARED)
    set(_c "consumer_c|consumer_c_shared")
    set(_cxx "consumer_cxx|consumer_cxx_static")
  else()
    set(_c "consumer_c")
    set(_cxx "consumer_cxx_static")
  endif()
  add_test(NAME install.prefix
    COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${_prefix})
  set_tests_properties(install.prefix PROPERTIES FIXTURES_SETUP korvel_installed)
  add_test(NAME install.find_package_c
    COMMAND ${CMAKE_COMMAND} -DBINARY=${KORVEL_INSTALL_CHECK_DIR}/consumer_c -DGENERATOR=${CMAKE_GENERATOR}
      -DPREFIX=${_prefix} "-DRUN=${_c}" -P ${_consumer}/run.cmake)
  add_test(NAME install.find_package_cxx
    COMMAND ${CMAKE_COMMAND} -DBINARY=${KORVEL_INSTALL_CHECK_DIR}/consumer_cxx -DGENERATOR=${CMAKE_GENERATOR}
      -DPREFIX=${_prefix} -DCXX=ON "-DRUN=${_cxx}" -P ${_consumer}/run.cmake)
  add_test(NAME install.pkg_config_static
    COMMAND ${_consumer}/pkgconfig.sh ${_prefix} ${_consumer}/consumer.c ${KORVEL_INSTALL_CHECK_DIR}/consumer_pc_static static)
  set_tests_properties(install.find_package_c install.find_package_cxx install.pkg_config_static
    PROPERTIES FIXTURES_REQUIRED korvel_installed)
  if(KORVEL_BUILD_SHARED)
    add_test(NAME install.pkg_config_shared
      COMMAND ${_consumer}/pkgconfig.sh ${_prefix} ${_consumer}/consumer.c ${KORVEL_INSTALL_CHECK_DIR}/consumer_pc_shared shared)
    set_tests_properties(install.pkg_config_shared PROPERTIES FIXTURES_REQUIRED korvel_installed)
  endif()
  # The C-only host builds korvel itself (library only, without its tests).
  add_test(NAME consumer.add_subdirectory_c
    COMMAND ${CMAKE_COMMAND} -DBINARY=${KORVEL_INSTALL_CHECK_DIR}/subdir_c -DGENERATOR=${CMAKE_GENERATOR}
      -DKORVEL_SOURCE=${PROJECT_SOURCE_DIR} "-DRUN=consumer_c|consumer_c_shared" -P ${_consumer}/run.cmake)
  set_tests_properties(consumer.add_subdirectory_c PROPERTIES TIMEOUT 600)
endif()
