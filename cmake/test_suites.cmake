# sivo_discover_test_suites(<target> TIMEOUT <seconds per case> RESOURCE_GROUPS <groups> LABELS <labels>):
# one ctest test per gtest suite of <target>, named after the suite, that runs all of the suite's
# cases in one process (--gtest_filter=<suite>.*). For binaries whose suites start one node and
# engine in SetUpTestSuite for all their cases: one test per case would start them once per case.
# The suites are listed from the built binary after each link, as gtest_discover_tests does with
# cases, so a suite added later runs without any change here; its time limit is the per-case limit
# times its number of cases.
set(SIVO_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/test_suites_add.cmake)

function(sivo_discover_test_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "RESOURCE_GROUPS;LABELS")
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  set(listed ${dir}/${target}_suites.cmake)
  set(include_file ${dir}/${target}_suites_include.cmake)
  add_custom_command(
    TARGET ${target} POST_BUILD BYPRODUCTS ${listed}
    COMMAND ${CMAKE_COMMAND} -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>" -D "TEST_TARGET=${target}"
            -D "CTEST_FILE=${listed}" -D "CASE_TIMEOUT=${arg_TIMEOUT}" -D "RESOURCE_GROUPS=${arg_RESOURCE_GROUPS}"
            -D "LABELS=${arg_LABELS}" -D "WORKING_DIRECTORY=${dir}" -P ${SIVO_TEST_SUITES_SCRIPT}
    VERBATIM)
  file(WRITE ${include_file}
       "if(EXISTS \"${listed}\")\n  include(\"${listed}\")\nelse()\n"
       "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
