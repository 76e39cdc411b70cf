# Run after each test binary is linked (cmake -P): writes the binary's --gtest_list_tests output beside
# it, so that ctest (tests/ctest_suites.cmake) reads the suites from the file instead of starting every
# sanitizer binary at each invocation. When the listing fails no file is left: ctest then lists the
# binary itself and reports the failure there.
#
# Defined on the command line: ORVIX_SUITE_BINARY, ORVIX_SUITE_DIR, ORVIX_SUITE_LISTING.
file(REMOVE "${ORVIX_SUITE_LISTING}")
set(_partial "${ORVIX_SUITE_LISTING}.partial")
execute_process(COMMAND "${ORVIX_SUITE_BINARY}" --gtest_list_tests
  WORKING_DIRECTORY "${ORVIX_SUITE_DIR}"
  OUTPUT_FILE "${_partial}" RESULT_VARIABLE _status TIMEOUT 60)
if(_status EQUAL 0)
  file(RENAME "${_partial}" "${ORVIX_SUITE_LISTING}")
else()
  file(REMOVE "${_partial}")
  get_filename_component(_name "${ORVIX_SUITE_BINARY}" NAME)
  message("${_name} --gtest_list_tests: ${_status}; ctest will list it again")
endif()
