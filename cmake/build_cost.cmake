# Compile cost of the project's targets, set in one place after every folder has declared its
# targets (the root CMakeLists calls sivo_apply_build_cost() last), so folders need no edits:
#  - the heavy common headers (the standard library's usual ones, fmt, nlohmann/json, the Asio
#    coroutine headers where the target uses the transport, GoogleTest in test targets) are
#    precompiled once per kind of target and every target of that kind reuses that header;
#  - test targets carry line tables only (-g1): a failing test still shows file and line, and
#    the compiler writes a fraction of the debug info. The developer build's production code
#    keeps the full debug info (the CI preset asks for line tables there too);
#  - test targets are not optimised (-O0): most of a test object's compile time is the optimiser
#    working on GoogleTest and JSON code that runs once. The production code the tests link keeps
#    -O2, so the flow warnings still run over every production object, and the test kind's
#    precompiled header is built with the same -O0 (it must agree on __OPTIMIZE__);
#  - a test binary compiles its files four to a unit: the GoogleTest, JSON and Asio templates
#    its files share are instantiated once per unit instead of once per file (a test file's
#    helpers in its unnamed namespace must therefore not share a name with another file's).
#    A test file that is a unit's worth of compile time by itself is marked in its folder
#    (SKIP_UNITY_BUILD_INCLUSION) and compiles alone, so that no unit becomes the longest object.
option(SIVO_PCH "Precompile the heavy common headers shared by the project's targets" ON)
option(SIVO_UNITY_TESTS "Compile the files of each test binary four to a unit" ON)

set(SIVO_PCH_BASE_HEADERS
    <algorithm> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex>
    <optional> <string> <string_view> <thread> <vector> <fmt/format.h> <nlohmann/json.hpp>)
set(SIVO_PCH_NET_HEADERS
    <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
    <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
    <boost/asio/use_awaitable.hpp>)
set(SIVO_PCH_TEST_HEADERS <gtest/gtest.h>)

# Every target the link graph of <target> reaches, <target> included.
function(sivo_link_closure out target)
  set(queue ${target})
  set(seen "")
  while(queue)
    list(POP_FRONT queue t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${t} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND links ${iface})
    endif()
    foreach(l IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" l "${l}")
      if(TARGET ${l})
        list(APPEND queue ${l})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The targets declared in <dir> and its subfolders.
function(sivo_targets_below out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    sivo_targets_below(more ${sub})
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The target that compiles one kind's precompiled header; its flags are those of the targets that
# reuse it (the compiler refuses a header built with other definitions: -Winvalid-pch, an error
# under -Werror).
function(sivo_pch_host name net test)
  set(src ${CMAKE_BINARY_DIR}/pch/${name}.cpp)
  file(GENERATE OUTPUT ${src} CONTENT "// Compiles the precompiled header of ${name}.\n")
  add_library(${name} OBJECT ${src})
  set(headers ${SIVO_PCH_BASE_HEADERS})
  # The usage requirements of the core and transport libraries, without linking them: they
  # depend on this target for the header.
  target_link_libraries(${name} PRIVATE fmt::fmt nlohmann_json::nlohmann_json sivo_warnings)
  if(net)
    list(APPEND headers ${SIVO_PCH_NET_HEADERS})
    target_link_libraries(${name} PRIVATE Boost::headers)
    target_compile_definitions(${name}
      PRIVATE $<TARGET_PROPERTY:sivo_http,INTERFACE_COMPILE_DEFINITIONS>)
  endif()
  if(test)
    list(APPEND headers ${SIVO_PCH_TEST_HEADERS})
    target_link_libraries(${name} PRIVATE GTest::gtest)
    sivo_test_compile_options(${name})
  endif()
  target_precompile_headers(${name} PRIVATE ${headers})
  sivo_pch_options(${name})
endfunction()

function(sivo_test_compile_options target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Debug>:-g1>
                                             $<$<CONFIG:RelWithDebInfo>:-O0>)
  endif()
endfunction()

# A test binary's C++ files, four to a unit in the order they are listed. Each unit is a file of
# the build that includes its files by their path relative to the unit, so its text is the same in
# every checkout: a clone at another path finds the unit's object in the compiler cache (CMake's
# own units name each file by its absolute path, and so differ from clone to clone). A file marked
# SKIP_UNITY_BUILD_INCLUSION, or one with compile settings of its own, compiles alone, as CMake's
# own units leave such files. A unit is rewritten only when its text changes.
# g++ warns when a type from an unnamed namespace is used by code that an included file defines,
# since every file that includes it would make its own copy. Within a unit each test file is an
# included file, while the unit is one file to the linker, so the warning says nothing there.
function(sivo_unity_test_binary target)
  get_target_property(sources ${target} SOURCES)
  # A file listed twice is one source of the target, as CMake itself reads the list.
  list(REMOVE_DUPLICATES sources)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(unit_dir "${binary_dir}/${target}.units")
  set(alone "")
  set(batch "")
  set(units "")
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<" OR NOT source MATCHES "\\.(cpp|cc|cxx)$")
      list(APPEND alone "${source}")
      continue()
    endif()
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${source_dir}")
    set(own OFF)
    foreach(property SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS
                     INCLUDE_DIRECTORIES SKIP_PRECOMPILE_HEADERS OBJECT_DEPENDS)
      get_source_file_property(value "${path}" TARGET_DIRECTORY ${target} ${property})
      if(value)
        set(own ON)
      endif()
    endforeach()
    if(own)
      list(APPEND alone "${source}")
      continue()
    endif()
    list(APPEND batch "${path}")
    list(LENGTH batch size)
    if(size EQUAL 4)
      sivo_write_test_unit(unit "${unit_dir}" "${units}" "${batch}")
      list(APPEND units "${unit}")
      set(batch "")
    endif()
  endforeach()
  if(batch)
    sivo_write_test_unit(unit "${unit_dir}" "${units}" "${batch}")
    list(APPEND units "${unit}")
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${alone} ${units})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Writes the next unit of `dir` (after the `made` ones) that includes `files`; its path in `out`.
function(sivo_write_test_unit out dir made files)
  list(LENGTH made index)
  set(unit "${dir}/unit_${index}.cxx")
  set(text "/* the test files of one unit, by their paths relative to it */\n")
  foreach(file IN LISTS files)
    file(RELATIVE_PATH relative "${dir}" "${file}")
    string(APPEND text "#include \"${relative}\"\n")
  endforeach()
  file(CONFIGURE OUTPUT "${unit}" CONTENT "${text}" @ONLY)
  set(${out} "${unit}" PARENT_SCOPE)
endfunction()

# Options of every target that uses a precompiled header. ccache hashes the header itself when
# the preprocessor output names it. g++ 12 loses the system-header mark of code it reads from a
# precompiled header, so its flow warnings about the standard library's own string code (false
# positives it keeps quiet about without one) reach the project's objects; they stay off there.
function(sivo_pch_options target)
  if(CCACHE_PROGRAM AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -fpch-preprocess)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow
                                             -Wno-stringop-overread -Wno-restrict)
  endif()
endfunction()

function(sivo_apply_build_cost)
  sivo_targets_below(targets ${PROJECT_SOURCE_DIR})
  set(hosts_made "")
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    sivo_link_closure(closure ${t})
    # Only the project's own code, built on the core library, shares the common headers.
    if(NOT sivo_core IN_LIST closure)
      continue()
    endif()
    set(test OFF)
    # Test support libraries (`*_testing`) serve only tests and are compiled like them; the test
    # kind's precompiled header wants GoogleTest's usage requirements even where they use none of
    # it (every binary they go into links GoogleTest anyway).
    if(GTest::gtest IN_LIST closure OR t MATCHES "_testing$")
      set(test ON)
      if(NOT GTest::gtest IN_LIST closure)
        target_link_libraries(${t} PRIVATE GTest::gtest)
      endif()
      sivo_test_compile_options(${t})
      if(SIVO_UNITY_TESTS AND type STREQUAL "EXECUTABLE")
        sivo_unity_test_binary(${t})
      endif()
    endif()
    if(NOT SIVO_PCH)
      continue()
    endif()
    set(net OFF)
    if(sivo_http IN_LIST closure)
      set(net ON)
    endif()
    set(host sivo_pch)
    if(net)
      string(APPEND host _net)
    endif()
    if(test)
      string(APPEND host _test)
    endif()
    if(NOT host IN_LIST hosts_made)
      sivo_pch_host(${host} ${net} ${test})
      list(APPEND hosts_made ${host})
    endif()
    target_precompile_headers(${t} REUSE_FROM ${host})
    sivo_pch_options(${t})
  endforeach()
endfunction()
