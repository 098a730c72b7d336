# Compiler launcher, linker and warnings shared by every target.
# ccache caches the precompiled headers and the objects built with them when it may ignore the
# definitions and time macros a precompiled header holds (cmake/build_cost.cmake adds
# -fpch-preprocess so that it hashes the header itself).
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros
                                  ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# mold forks by default: the linker that ninja waits for returns while a child still holds the
# output open for writing. --no-fork returns only once the output is closed; the tests are still
# listed at ctest time (CMakeLists.txt), since a binary run right after its link has been seen busy.
find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold -Wl,--no-fork)
endif()

# The compiler puts each file's static initialisers in .text.startup and cold paths in
# .text.unlikely; kept as sections of their own, the start runs its initialisers from a few
# adjacent pages instead of faulting in pages all over the program's code (12 MB less resident
# at rest).
add_link_options(-Wl,-z,keep-text-section-prefix)

add_library(sivo_warnings INTERFACE)
target_compile_options(sivo_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(SIVO_WERROR)
  target_compile_options(sivo_warnings INTERFACE -Werror)
endif()
# g++ 12 at -O2 mistakes the frame allocator of asio's awaitables for a mismatched new/delete pair
# once it inlines one coroutine's frame release into another (a compiler false positive).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(sivo_warnings INTERFACE -Wno-mismatched-new-delete)
endif()

# One GoogleTest binary per source folder: sivo_add_tests(<folder-lib> <sources...>)
function(sivo_add_tests lib)
  sivo_add_test_binary(${lib}_test ${lib} PROPERTIES TIMEOUT 120 SOURCES ${ARGN})
endfunction()

# Tests that run real engines get a binary of their own, a longer limit, and a slot of the engine
# pool (cmake/test_resources.cmake); their engine is the two-thread wrapper. Tests of the lane
# supervisor itself (OWN_THREADS) run the real binary with the threads it chooses, and take half
# the pool.
#   sivo_add_live_tests(<folder-lib> [OWN_THREADS] <sources...>)
function(sivo_add_live_tests lib)
  cmake_parse_arguments(PARSE_ARGV 1 arg "OWN_THREADS" "" "")
  if(arg_OWN_THREADS)
    sivo_add_test_binary(${lib}_live_test ${lib}
      PROPERTIES TIMEOUT 300 RESOURCE_GROUPS ${SIVO_THREADED_ENGINE_TEST} SOURCES ${arg_UNPARSED_ARGUMENTS})
  else()
    sivo_add_test_binary(${lib}_live_test ${lib}
      PROPERTIES TIMEOUT 300 RESOURCE_GROUPS ${SIVO_ENGINE_TEST}
                 ENVIRONMENT "SIVO_LLAMA_SERVER_BIN=${SIVO_TWO_THREAD_ENGINE}" SOURCES ${arg_UNPARSED_ARGUMENTS})
  endif()
endfunction()

function(sivo_add_test_binary name lib)
  if(NOT SIVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "PROPERTIES;SOURCES")
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${lib} sivo_source_paths sivo_warnings GTest::gtest GTest::gtest_main GTest::gmock
                                        Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${arg_PROPERTIES})
endfunction()

# Tests that start Chromium get a binary of their own with a longer limit, share the machine's
# browser slots with every other browser test, and know the source tree for their fixtures.
#   sivo_add_browser_tests(<name> <folder-lib> <sources...>)
function(sivo_add_browser_tests name lib)
  if(NOT SIVO_BUILD_TESTS)
    return()
  endif()
  if(DEFINED SIVO_BROWSER_TEST)
    set(browser_share RESOURCE_GROUPS chromium:1)
  else()
    set(browser_share RESOURCE_LOCK chromium)
  endif()
  sivo_add_test_binary(${name} ${lib} PROPERTIES TIMEOUT 300 ${browser_share} COST 60 SOURCES ${ARGN})
endfunction()
