# kst_gtest(<program> [FIXTURES_REQUIRED <fixture>])
#
# Registers a GoogleTest program with CTest: each case on its own (discovered, labelled with
# the program's name, so a preset can pick programs by label), and, with
# KST_SHUFFLED_TESTS, the whole program once more in one process with its cases shuffled
# (test "shuffled.<program>", label "shuffled", seed KST_SHUFFLE_SEED), which catches a case
# that relies on what another case left behind or on running first. FIXTURES_REQUIRED: every
# case needs that CTest fixture (a peer the tests talk to).
option(KST_SHUFFLED_TESTS "Also run each test program whole, shuffled, in one process" ON)
set(KST_SHUFFLE_SEED 3 CACHE STRING "The --gtest_random_seed of the shuffled runs (0: by time)")
function(kst_gtest target)
  cmake_parse_arguments(G "" "FIXTURES_REQUIRED" "" ${ARGN})
  set(fixture)
  if(G_FIXTURES_REQUIRED)
    set(fixture FIXTURES_REQUIRED ${G_FIXTURES_REQUIRED})
  endif()
  # A cross-built program lists its cases when the tests run (under the emulator and the
  # prefix the test run made), not at build time.
  set(mode POST_BUILD)
  if(CMAKE_CROSSCOMPILING)
    set(mode PRE_TEST)
  endif()
  # KST_TEST_EXCLUDE_<program> (set by the caller, with its reason): a gtest filter of cases
  # that do not run on this system ("Suite.Case:Suite.Other*").
  set(discover_filter)
  set(filter_args)
  if(KST_TEST_EXCLUDE_${target})
    set(discover_filter TEST_FILTER "-${KST_TEST_EXCLUDE_${target}}")
    set(filter_args "--gtest_filter=-${KST_TEST_EXCLUDE_${target}}")
  endif()
  # Ten minutes a case: the longest end-to-end cases (a burst of 10,000 events sent with the
  # pause between packages) need about two on a loaded two-core machine; a hang still ends.
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE ${mode} ${discover_filter}
    PROPERTIES ENVIRONMENT "KST_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}" LABELS ${target} TIMEOUT 600 ${fixture})
  if(KST_SHUFFLED_TESTS)
    add_test(NAME shuffled.${target}
      COMMAND ${target} --gtest_shuffle --gtest_random_seed=${KST_SHUFFLE_SEED} --gtest_brief=1 ${filter_args})
    set_tests_properties(shuffled.${target} PROPERTIES LABELS shuffled TIMEOUT 900
      ENVIRONMENT "KST_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}" ${fixture})
  endif()
endfunction()

# A source of one system only says so in its name: *_win32.cc builds for Windows only,
# *_posix.cc everywhere else. kst_module and kst_concern_library drop the other system's files.
function(kst_drop_other_system var)
  if(WIN32)
    list(FILTER ${var} EXCLUDE REGEX "_posix\\.cc$")
  else()
    list(FILTER ${var} EXCLUDE REGEX "_win32\\.cc$")
  endif()
  set(${var} ${${var}} PARENT_SCOPE)
endfunction()

# kst_module(NAME <target> [SHARED] [DEPS <targets...>] [TEST_DEPS <targets...>] [DIRS <subdirs...>]
#            [EXCLUDE <files...>] [SKIP_TEST_FILES <files...>] [TEST_RUNS <targets...>])
#
# One library per folder: every *.cc of the folder (and of DIRS) that is not a *_test.cc goes
# into the library; every *_test.cc goes into one GoogleTest program <target>_tests whose cases
# CTest discovers. New files are picked up by re-running CMake (CONFIGURE_DEPENDS). EXCLUDE
# keeps files (a program's main, relative to the folder) out of the library; TEST_RUNS names
# the programs the tests start, built before them. SKIP_TEST_FILES keeps test files that do not
# build for this system out of the test program (the caller says why).
function(kst_module)
  cmake_parse_arguments(M "SHARED" "NAME" "DEPS;TEST_DEPS;DIRS;EXCLUDE;SKIP_TEST_FILES;TEST_RUNS" ${ARGN})
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(test_patterns ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  foreach(d ${M_DIRS})
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cc)
    list(APPEND test_patterns ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*_test.cc)
  endforeach()
  file(GLOB all_src CONFIGURE_DEPENDS ${patterns})
  file(GLOB test_src CONFIGURE_DEPENDS ${test_patterns})
  kst_drop_other_system(all_src)
  kst_drop_other_system(test_src)
  set(lib_src ${all_src})
  if(test_src)
    list(REMOVE_ITEM lib_src ${test_src})
  endif()
  foreach(x ${M_EXCLUDE})
    list(REMOVE_ITEM lib_src ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  foreach(x ${M_SKIP_TEST_FILES})
    list(REMOVE_ITEM test_src ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  if(M_SHARED)
    add_library(${M_NAME} SHARED ${lib_src})
  elseif(lib_src)
    add_library(${M_NAME} STATIC ${lib_src})
  else()
    add_library(${M_NAME} INTERFACE)
  endif()
  if(lib_src)
    target_link_libraries(${M_NAME} PUBLIC ${M_DEPS})
  else()
    target_link_libraries(${M_NAME} INTERFACE ${M_DEPS})
  endif()
  if(test_src)
    add_executable(${M_NAME}_tests ${test_src})
    target_link_libraries(${M_NAME}_tests PRIVATE ${M_NAME} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    if(M_TEST_RUNS)
      add_dependencies(${M_NAME}_tests ${M_TEST_RUNS})
    endif()
    kst_gtest(${M_NAME}_tests)
  endif()
endfunction()

# kst_concern_library(NAME <target> CONCERNS <c...> [SRC_DIR <dir>] [DEPS <targets...>]
#                     [SKIP_TESTS <c...>] [SKIP_TEST_FILES <files...>])
#
# A library made of one static library per concern, so that each concern builds and tests on
# its own: sources <SRC_DIR>/<c>_*.cc or <SRC_DIR>/<c>.cc (not *_test.cc) form <target>_<c>;
# tests <c>_test.cc and <c>_*_test.cc form <target>_<c>_tests, linked against the whole
# library. <target> is an INTERFACE library that links every concern's library. SKIP_TESTS
# names concerns whose tests do not build for this system, SKIP_TEST_FILES single test files
# (names relative to the folder); the caller says why.
function(kst_concern_library)
  cmake_parse_arguments(M "" "NAME;SRC_DIR" "CONCERNS;DEPS;SKIP_TESTS;SKIP_TEST_FILES" ${ARGN})
  if(NOT M_SRC_DIR)
    set(M_SRC_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  add_library(${M_NAME} INTERFACE)
  foreach(c ${M_CONCERNS})
    file(GLOB src CONFIGURE_DEPENDS ${M_SRC_DIR}/${c}.cc ${M_SRC_DIR}/${c}_*.cc)
    list(FILTER src EXCLUDE REGEX "_test\\.cc$")
    kst_drop_other_system(src)
    if(src)
      add_library(${M_NAME}_${c} STATIC ${src})
      target_link_libraries(${M_NAME}_${c} PUBLIC ${M_DEPS} Threads::Threads)
      target_link_libraries(${M_NAME} INTERFACE ${M_NAME}_${c})
    endif()
  endforeach()
  foreach(c ${M_CONCERNS})
    if(c IN_LIST M_SKIP_TESTS)
      continue()
    endif()
    file(GLOB tsrc CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${c}_test.cc ${CMAKE_CURRENT_SOURCE_DIR}/${c}_*_test.cc)
    kst_drop_other_system(tsrc)
    foreach(x ${M_SKIP_TEST_FILES})
      list(REMOVE_ITEM tsrc ${CMAKE_CURRENT_SOURCE_DIR}/${x})
    endforeach()
    if(tsrc)
      add_executable(${M_NAME}_${c}_tests ${tsrc})
      target_link_libraries(${M_NAME}_${c}_tests PRIVATE ${M_NAME} GTest::gmock GTest::gtest_main)
      kst_gtest(${M_NAME}_${c}_tests)
    endif()
  endforeach()
endfunction()

# kst_test_runs(<test program> <programs...>)
#
# The programs a test program starts, built before it. A Windows build makes only some of them
# (kstserver is a Linux program): there each is added once the whole tree is read, when it
# exists; the cases that start a missing one are left out by the test program's filter.
function(kst_test_runs target)
  if(NOT WIN32)
    add_dependencies(${target} ${ARGN})
    return()
  endif()
  # A deferred call reads its arguments' variables when it runs: the names are written in now.
  foreach(p ${ARGN})
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _kst_test_run_if_built [[${target}]] [[${p}]])")
  endforeach()
endfunction()
function(_kst_test_run_if_built target program)
  if(TARGET ${program})
    add_dependencies(${target} ${program})
  endif()
endfunction()

# kst_windows_e2e_skips(<var> [<subdirs...>])
#
# Sets <var> to the end-to-end test files (*_e2e_test.cc) of the calling folder and its
# subdirs, relative to it, on Windows, and to nothing elsewhere: for SKIP_TEST_FILES. Those
# tests start the Linux kstserver themselves; Wine starts a Linux program but cannot wait for it
# or read its exit code and output. tests/windows/agent_e2e.sh runs the Windows agent against a
# kstserver started from outside instead.
function(kst_windows_e2e_skips var)
  set(found)
  if(WIN32)
    set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*_e2e_test.cc)
    foreach(d ${ARGN})
      list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*_e2e_test.cc)
    endforeach()
    file(GLOB found RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${patterns})
  endif()
  set(${var} ${found} PARENT_SCOPE)
endfunction()

# kst_win32_agent_missing(<var>)
#
# What the agent's folders (service/, tools/kstctl, selfplugin) need built for Windows before
# them: <var> lists those of KST_WIN32_AGENT_NEEDS that are not (yet), on Windows; elsewhere it
# is empty. Such a folder returns at its top while the list is not empty.
set(KST_WIN32_AGENT_NEEDS kst_comn kst_uaconv kst_sign kst_spipe kst_http kst_gshr kst_evtinf agentres
    kst_platform_file kst_platform_idle kst_platform_service kst_platform_eventlog
    kst_platform_endpoint kst_platform_instance kst_platform_family)
function(kst_win32_agent_missing var)
  set(missing)
  if(WIN32)
    foreach(t ${KST_WIN32_AGENT_NEEDS})
      if(NOT TARGET ${t})
        list(APPEND missing ${t})
      endif()
    endforeach()
    if(missing)
      message(STATUS "${CMAKE_CURRENT_SOURCE_DIR}: not built for Windows until these are: ${missing}")
    endif()
  endif()
  set(${var} ${missing} PARENT_SCOPE)
endfunction()
