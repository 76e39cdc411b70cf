# Included by ctest (never by the build): lists one test binary's cases and adds one test per
# suite, run as "BINARY --gtest_filter=SUITE.*". A process per suite rather than per case: each
# start of a sanitizer test binary maps its sanitizer data and scans it for leaks at exit (about a
# tenth of a second of processor time), which would be much of the suite's time on a small machine.
#
# Set by the per-binary file that includes this one: ORVIX_SUITE_BINARY, ORVIX_SUITE_DIR,
# ORVIX_SUITE_LISTING.
if(NOT EXISTS "${ORVIX_SUITE_BINARY}")
  get_filename_component(_name "${ORVIX_SUITE_BINARY}" NAME)
  add_test("${_name}_NOT_BUILT" "${ORVIX_SUITE_BINARY}")
  return()
endif()

# The build lists each binary right after linking it (tests/list_suites.cmake); a listing older than
# its binary, or none, means the binary changed since, and it is listed here.
if(EXISTS "${ORVIX_SUITE_LISTING}" AND "${ORVIX_SUITE_LISTING}" IS_NEWER_THAN "${ORVIX_SUITE_BINARY}")
  file(READ "${ORVIX_SUITE_LISTING}" _listing)
  set(_status 0)
else()
  execute_process(COMMAND "${ORVIX_SUITE_BINARY}" --gtest_list_tests
    WORKING_DIRECTORY "${ORVIX_SUITE_DIR}"
    OUTPUT_VARIABLE _listing RESULT_VARIABLE _status TIMEOUT 60)
endif()
get_filename_component(_binary_name "${ORVIX_SUITE_BINARY}" NAME)
if(NOT _status EQUAL 0)
  # Listing failed: one test that runs the binary whole, so the failure shows in the suite.
  add_test("${_binary_name}_LIST_FAILED" "${ORVIX_SUITE_BINARY}")
  return()
endif()

string(REPLACE ";" "\\;" _listing "${_listing}")
string(REPLACE "\n" ";" _lines "${_listing}")
set(_suite "")
set(_count 0)
macro(_orvix_add_suite)
  if(NOT _suite STREQUAL "" AND _count GREATER 0)
    # A suite of the same name in an earlier binary keeps its name; this one is told apart by its binary.
    set(_test_name "${_suite}")
    list(FIND ORVIX_SUITES_SEEN "${_test_name}" _seen)
    if(NOT _seen EQUAL -1)
      set(_test_name "${_suite}:${_binary_name}")
    endif()
    list(APPEND ORVIX_SUITES_SEEN "${_test_name}")
    add_test("${_test_name}" "${ORVIX_SUITE_BINARY}" "--gtest_filter=${_suite}.*")
    # A hung case ends after five minutes, as when each case ran alone.
    math(EXPR _timeout "300 * ${_count}")
    set_tests_properties("${_test_name}" PROPERTIES
      WORKING_DIRECTORY "${ORVIX_SUITE_DIR}"
      TIMEOUT ${_timeout}
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0"
      ENVIRONMENT_MODIFICATION "UBSAN_OPTIONS=set:print_stacktrace=1:halt_on_error=1")
  endif()
endmacro()
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^  ([^ #]+)")
    if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
      math(EXPR _count "${_count} + 1")
    endif()
  elseif(_line MATCHES "^([^ #]+)\\.( |$)")
    _orvix_add_suite()
    set(_suite "${CMAKE_MATCH_1}")
    set(_count 0)
    if(_suite MATCHES "^DISABLED_" OR _suite MATCHES "/DISABLED_")
      set(_suite "")
    endif()
  endif()
endforeach()
_orvix_add_suite()
