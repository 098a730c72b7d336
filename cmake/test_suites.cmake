# sivo_discover_test_suites(<target> TIMEOUT <seconds per case> RESOURCE_GROUPS <groups> LABELS <labels>):
# one ctest test per gtest suite of <target>, named after the suite, that runs all of the suite's
# cases in one process (--gtest_filter=<suite>.*). For binaries whose suites start one node and
# engine in SetUpTestSuite for all their cases: one test per case would start them once per case.
# The suites are listed from the built binary when ctest starts and the binary is newer than the
# last listing (or than the script that writes it), as gtest_discover_tests does with cases in
# PRE_TEST mode, so a suite added later runs without any change here; its time limit is the
# per-case limit times its number of cases. A suite with a skipped case and no failed one is
# listed by ctest as skipped (test_suites_add.cmake).
set(SIVO_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/test_suites_add.cmake)

function(sivo_discover_test_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "RESOURCE_GROUPS;LABELS")
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  set(listed ${dir}/${target}_suites.cmake)
  set(include_file ${dir}/${target}_suites_include.cmake)
  set(executable $<TARGET_FILE:${target}>)
  file(GENERATE OUTPUT ${include_file} CONTENT
"if(EXISTS [==[${executable}]==])
  if(NOT EXISTS [==[${listed}]==] OR [==[${executable}]==] IS_NEWER_THAN [==[${listed}]==]
     OR [==[${SIVO_TEST_SUITES_SCRIPT}]==] IS_NEWER_THAN [==[${listed}]==])
    set(TEST_EXECUTABLE [==[${executable}]==])
    set(TEST_TARGET [==[${target}]==])
    set(CTEST_FILE [==[${listed}]==])
    set(CASE_TIMEOUT [==[${arg_TIMEOUT}]==])
    set(RESOURCE_GROUPS [==[${arg_RESOURCE_GROUPS}]==])
    set(LABELS [==[${arg_LABELS}]==])
    set(WORKING_DIRECTORY [==[${dir}]==])
    include([==[${SIVO_TEST_SUITES_SCRIPT}]==])
  endif()
  include([==[${listed}]==])
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
