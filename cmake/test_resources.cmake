# What the tests share of the machine, for ctest's resource allocation: the test presets hand ctest
# the resource spec file written here, and each test that needs a share names it in its
# RESOURCE_GROUPS; every other test runs beside anything.
#  - `engine`: a test that runs real engines takes one slot; the pool has a slot per two cores (at
#    least two), since a node under test starts its own engines with threads of their own beside
#    the test's, and a machine with every core taken by engines misses the timings the chat tests
#    read (a folder's live tests run their engines through the two-thread wrapper below, the lane
#    supervisor's own, whose engines take a thread per spare core, take half the pool);
#  - `display`: the desktop tests take the one slot: each starts a display server, a session bus
#    and windows whose web views draw in software, more than a small machine runs twice at once;
#  - `chromium`: a headless-browser test takes a slot as well as its engine's. Such a test mostly
#    waits on its page (settle and play windows, one browser check after another): measured alone,
#    the snake build loop used 67 s of CPU over 144 s, under half a core, with a few cores at a
#    browser's launch and screenshots; sixty-four browser tests side by side used two cores on
#    average. So the pool is half the cores (6 on 13, 4 on 8), and two on a smaller machine: at
#    two fifths the pool was what the whole suite waited for on 13 cores (its browser tests summed
#    1,547 s, 309 s for five slots, while the whole suite at six ran in 276 s), and the whole
#    suite has passed with every browser test free to run at once. One slot on two cores made the
#    browser tests a chain the whole suite waited for (2,621 of the 2,814 s its tests took, the two
#    cores idle half that time); two slots there make each browser test slower but the suite
#    faster (an eighth of it: 345 s at one slot, 227 s at two).
# The pools are sized when the build is configured, from the cores this process may run on
# (`taskset -c 0,1 make test` sizes them for two); -DSIVO_TEST_CORES=N sizes them for N instead.
if(SIVO_TEST_CORES)
  set(sivo_test_cores ${SIVO_TEST_CORES})
else()
  execute_process(COMMAND nproc OUTPUT_VARIABLE sivo_test_cores OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE sivo_nproc_failed)
  if(sivo_nproc_failed OR NOT sivo_test_cores MATCHES "^[0-9]+$")
    cmake_host_system_information(RESULT sivo_test_cores QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
endif()
if(sivo_test_cores LESS 1)
  set(sivo_test_cores 1)
endif()
math(EXPR sivo_engine_slots "(${sivo_test_cores} + 1) / 2")
if(sivo_engine_slots LESS 2)
  set(sivo_engine_slots 2)
endif()
math(EXPR sivo_chromium_slots "${sivo_test_cores} / 2")
if(sivo_chromium_slots LESS 2)
  set(sivo_chromium_slots 2)
endif()
set(SIVO_TEST_RESOURCE_SPEC ${CMAKE_BINARY_DIR}/test_resources.json)
file(CONFIGURE OUTPUT ${SIVO_TEST_RESOURCE_SPEC} CONTENT [[{
  "version": { "major": 1, "minor": 0 },
  "local": [
    {
      "engine": [{ "id": "0", "slots": @sivo_engine_slots@ }],
      "display": [{ "id": "0", "slots": 1 }],
      "chromium": [{ "id": "0", "slots": @sivo_chromium_slots@ }]
    }
  ]
}
]] @ONLY)

# An engine that a test starts through the lane supervisor with the real binary takes the threads
# the supervisor gives it (a thread per spare core), so such a test takes half the pool.
math(EXPR sivo_threaded_engine_slots "(${sivo_engine_slots} + 1) / 2")

# The in-process live tests start their engines through the lane supervisor, which gives each a
# thread per spare core: two such tests beside the node tests' engines put more spinning threads
# on the machine than it has cores, and a starved engine then takes tens of seconds over a short
# answer. Their engine is this wrapper, the real binary held to two threads (the last -t wins), so
# each takes one slot of the pool; how many threads a lane gets is the launch policy's unit tests'.
set(SIVO_TWO_THREAD_ENGINE ${CMAKE_BINARY_DIR}/llama-server-two-threads)
file(CONFIGURE OUTPUT ${SIVO_TWO_THREAD_ENGINE} CONTENT [[#!/bin/sh
exec "$HOME/.cache/sivora/llama-3.22.1/bin/llama-server" "$@" -t 2 -tb 2
]] @ONLY)
file(CHMOD ${SIVO_TWO_THREAD_ENGINE} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# The RESOURCE_GROUPS of each kind of test.
set(SIVO_ENGINE_TEST "engine:1")
set(SIVO_THREADED_ENGINE_TEST "engine:${sivo_threaded_engine_slots}")
set(SIVO_BROWSER_TEST "engine:1,chromium:1")
# A headless-browser test whose model lane is a stand-in: no engine runs, so no engine slot.
set(SIVO_STANDIN_BROWSER_TEST "chromium:1")
set(SIVO_DESKTOP_TEST "display:1")
set(SIVO_DESKTOP_ENGINE_TEST "engine:1,display:1")
