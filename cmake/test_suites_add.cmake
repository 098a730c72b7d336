# Run by ctest when a test binary is newer than its listing (see test_suites.cmake): lists its
# gtest suites and writes one add_test per suite into CTEST_FILE. A suite some of whose cases were
# skipped, none failing, is listed by ctest as skipped: the binary's main prints the line the skip
# pattern matches (tests/e2e/suite_main.cpp).
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests WORKING_DIRECTORY "${WORKING_DIRECTORY}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE listed TIMEOUT 60)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${listed}):\n${listing}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.")
    set(suite ${CMAKE_MATCH_1})
    list(APPEND suites ${suite})
    set(cases_${suite} 0)
  elseif(line MATCHES "^  [A-Za-z_]" AND DEFINED suite)
    math(EXPR cases_${suite} "${cases_${suite}} + 1")
  endif()
endforeach()
set(script "")
foreach(suite IN LISTS suites)
  math(EXPR timeout "${CASE_TIMEOUT} * ${cases_${suite}}")
  string(APPEND script
         "add_test([==[${suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
         "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]"
         " TIMEOUT ${timeout} RESOURCE_GROUPS [==[${RESOURCE_GROUPS}]==] LABELS [==[${LABELS}]==]"
         " SKIP_REGULAR_EXPRESSION [==[\\[ SUITE SKIPPED \\]]==])\n")
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
