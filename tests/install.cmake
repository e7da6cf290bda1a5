# Installs korvel into a scratch prefix and builds host programs against it
# with find_package and with pkg-config.
set(KORVEL_INSTALL_CHECK_DIR ${PROJECT_BINARY_DIR}/install-check)
if(NOT KORVEL_SANITIZE AND EXISTS ${PROJECT_SOURCE_DIR}/src/korvel.cpp)
  add_test(NAME install.prefix
    COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${KORVEL_INSTALL_CHECK_DIR}/prefix)
  add_test(NAME install.find_package
    COMMAND ${CMAKE_COMMAND} -E env CMAKE_PREFIX_PATH=${KORVEL_INSTALL_CHECK_DIR}/prefix
      ${CMAKE_CTEST_COMMAND} --build-and-test ${CMAKE_CURRENT_SOURCE_DIR}/consumer
      ${KORVEL_INSTALL_CHECK_DIR}/consumer --build-generator ${CMAKE_GENERATOR}
      --build-options -DCMAKE_PREFIX_PATH=${KORVEL_INSTALL_CHECK_DIR}/prefix
      --test-command ${CMAKE_COMMAND} -E chdir ${KORVEL_INSTALL_CHECK_DIR}/consumer sh -c "./consumer_c && LD_LIBRARY_PATH=${KORVEL_INSTALL_CHECK_DIR}/prefix/lib ./consumer_cxx")
  add_test(NAME install.pkg_config
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/consumer/pkgconfig.sh ${KORVEL_INSTALL_CHECK_DIR}/prefix
      ${CMAKE_CURRENT_SOURCE_DIR}/consumer/consumer.c ${KORVEL_INSTALL_CHECK_DIR}/consumer_pc)
  set_tests_properties(install.prefix PROPERTIES FIXTURES_SETUP korvel_installed)
  set_tests_properties(install.find_package install.pkg_config PROPERTIES
    FIXTURES_REQUIRED korvel_installed PASS_REGULAR_EXPRESSION "consumer ok")
endif()
