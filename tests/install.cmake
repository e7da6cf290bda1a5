# Installs korvel into a scratch prefix and builds host programs against it
# with find_package and with pkg-config, and against the sources with
# add_subdirectory: C-only projects against the static and the shared library.
set(KORVEL_INSTALL_CHECK_DIR ${PROJECT_BINARY_DIR}/install-check)
set(_prefix ${KORVEL_INSTALL_CHECK_DIR}/prefix)
set(_consumer ${CMAKE_CURRENT_SOURCE_DIR}/consumer)
if(NOT KORVEL_SANITIZE AND KORVEL_BUILD_SHARED AND EXISTS ${PROJECT_SOURCE_DIR}/src/korvel.cpp)
  add_test(NAME install.prefix
    COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${_prefix})
  set_tests_properties(install.prefix PROPERTIES FIXTURES_SETUP korvel_installed)
  add_test(NAME install.find_package_c
    COMMAND ${CMAKE_COMMAND} -DBINARY=${KORVEL_INSTALL_CHECK_DIR}/consumer_c -DGENERATOR=${CMAKE_GENERATOR}
      -DPREFIX=${_prefix} "-DRUN=consumer_c|consumer_c_shared" -P ${_consumer}/run.cmake)
  add_test(NAME install.find_package_cxx
    COMMAND ${CMAKE_COMMAND} -DBINARY=${KORVEL_INSTALL_CHECK_DIR}/consumer_cxx -DGENERATOR=${CMAKE_GENERATOR}
      -DPREFIX=${_prefix} -DCXX=ON "-DRUN=consumer_cxx|consumer_cxx_static" -P ${_consumer}/run.cmake)
  add_test(NAME install.pkg_config_static
    COMMAND ${_consumer}/pkgconfig.sh ${_prefix} ${_consumer}/consumer.c ${KORVEL_INSTALL_CHECK_DIR}/consumer_pc_static static)
  add_test(NAME install.pkg_config_shared
    COMMAND ${_consumer}/pkgconfig.sh ${_prefix} ${_consumer}/consumer.c ${KORVEL_INSTALL_CHECK_DIR}/consumer_pc_shared shared)
  set_tests_properties(install.find_package_c install.find_package_cxx
                       install.pkg_config_static install.pkg_config_shared PROPERTIES
    FIXTURES_REQUIRED korvel_installed)
  # The C-only host builds korvel itself (library only, without its tests).
  add_test(NAME consumer.add_subdirectory_c
    COMMAND ${CMAKE_COMMAND} -DBINARY=${KORVEL_INSTALL_CHECK_DIR}/subdir_c -DGENERATOR=${CMAKE_GENERATOR}
      -DKORVEL_SOURCE=${PROJECT_SOURCE_DIR} "-DRUN=consumer_c|consumer_c_shared" -P ${_consumer}/run.cmake)
  set_tests_properties(consumer.add_subdirectory_c PROPERTIES TIMEOUT 600)
endif()
