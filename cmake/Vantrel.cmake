# Helpers shared by every folder of the build.

# Adds every immediate subfolder of the current folder that holds a CMakeLists.txt.
# Folders named in the arguments are skipped (already added).
function(vantrel_add_subdirs)
  set(skip ${ARGN})
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(child IN_LIST skip)
      continue()
    endif()
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# ctest's time-out of each test only guards against a test that hangs, and is chosen for a
# build whose programs run on this machine's own processor. Under an emulator every
# instruction, program start and fork is many times slower: the heaviest computing and
# forking tests (the filter designs, the store's kill points, the instance's reloads) run
# twelve to twenty times as long there as in the native AddressSanitizer build, and longer
# again beside other work. An emulated tree therefore gives each test a time-out
# VANTREL_TEST_TIMEOUT_FACTOR times the native one. The tests' own waits scale apart from
# this, with VANTREL_TEST_TIME_SCALE.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(vantrel_default_timeout_factor 5)
else()
  set(vantrel_default_timeout_factor 1)
endif()
set(VANTREL_TEST_TIMEOUT_FACTOR ${vantrel_default_timeout_factor} CACHE STRING
  "Factor on every test's ctest time-out (larger by default when the tests run through an emulator)")
if(NOT VANTREL_TEST_TIMEOUT_FACTOR MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "VANTREL_TEST_TIMEOUT_FACTOR must be a whole number of at least 1, not '${VANTREL_TEST_TIMEOUT_FACTOR}'")
endif()

# vantrel_test_timeout(var seconds): sets var to a test's ctest time-out, the seconds it
# needs on this machine's own processor times VANTREL_TEST_TIMEOUT_FACTOR.
function(vantrel_test_timeout var seconds)
  math(EXPR scaled "${seconds} * ${VANTREL_TEST_TIMEOUT_FACTOR}")
  set(${var} ${scaled} PARENT_SCOPE)
endfunction()

# All test executables that run in the ThreadSanitizer build hang off this target.
if(NOT TARGET vantrel_tsan_tests)
  add_custom_target(vantrel_tsan_tests)
endif()

# vantrel_add_test(NAME name SOURCES ... [LIBS ...] [TSAN] [NO_MAIN] [EACH_CASE] [LABELS ...] [TIMEOUT s]
#                  [ENV VAR=value ...])
# Builds one GoogleTest executable and registers it with CTest. TSAN marks a test of
# concurrency: it is also built and run in the ThreadSanitizer build, the only tests there.
# EACH_CASE makes every case of the executable a CTest test of its own,
# <name>.<Suite>.<Case> (a parameterised case once per value), each in a process of its
# own and under its own time-out: for executables whose cases each start programs many
# times, which a loaded machine makes slow.
function(vantrel_add_test)
  cmake_parse_arguments(T "TSAN;NO_MAIN;EACH_CASE" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(VANTREL_SANITIZE STREQUAL "thread" AND NOT T_TSAN)
    return()
  endif()
  _vantrel_test_executable(${T_NAME} "${T_SOURCES}" "${T_LIBS}" "${T_NO_MAIN}" "${T_TSAN}")
  # A test of several sources compiles as one unit: its sources share the same heavy
  # headers and fixtures, which are then parsed and instantiated once instead of per file.
  list(LENGTH T_SOURCES source_count)
  if(source_count GREATER 1)
    set_target_properties(${T_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endif()
  if(T_EACH_CASE)
    _vantrel_register_cases(${T_NAME} "${T_TIMEOUT}" "${T_LABELS}" "${T_ENV}")
  else()
    _vantrel_register_test(${T_NAME} ${T_NAME} "" "${T_TIMEOUT}" "${T_LABELS}" "${T_ENV}")
  endif()
endfunction()

# vantrel_add_test_group(NAME executable PREFIX prefix SOURCES ... [LIBS ...] [TSAN]
#                        [BATCH n] [LABELS ...] [TIMEOUT s] [ENV VAR=value ...])
# The test files of one folder that share fixtures and link the same libraries, built as
# one executable whose sources compile in units of BATCH files (8 unless told): GoogleTest
# and the folder's headers are then parsed, and their templates instantiated, once per
# unit instead of once per file, and linked once. Each file is still a CTest test of its
# own, <prefix>_<file name in snake case>, that runs only that file's test suites in a process of its own,
# so a file's cases see no state left by another file's and ctest -j still spreads them.
# A suite must therefore belong to one file of the group; a second file declaring it is a
# configuration error rather than cases run twice.
function(vantrel_add_test_group)
  cmake_parse_arguments(G "TSAN" "NAME;PREFIX;BATCH;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(VANTREL_SANITIZE STREQUAL "thread" AND NOT G_TSAN)
    return()
  endif()
  if(NOT G_BATCH)
    set(G_BATCH 8)
  endif()
  _vantrel_test_executable(${G_NAME} "${G_SOURCES}" "${G_LIBS}" "" "${G_TSAN}")
  set_target_properties(${G_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${G_BATCH})
  set(seen_suites "")
  foreach(src IN LISTS G_SOURCES)
    get_filename_component(base ${src} NAME_WE)
    # Test names are in snake case: Alsa_test.cpp is <prefix>_alsa_test.
    string(REGEX REPLACE "([a-z0-9])([A-Z])" "\\1_\\2" test_name "${base}")
    string(TOLOWER "${G_PREFIX}_${test_name}" test_name)
    file(READ ${CMAKE_CURRENT_SOURCE_DIR}/${src} text)
    # The suite is the first argument of every test-defining macro.
    string(REGEX MATCHALL "(^|[^A-Za-z0-9_])(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[(][ \t\r\n]*[A-Za-z_][A-Za-z0-9_]*"
           uses "${text}")
    set(suites "")
    foreach(use IN LISTS uses)
      string(REGEX REPLACE ".*[(][ \t\r\n]*" "" suite "${use}")
      list(APPEND suites ${suite})
    endforeach()
    list(REMOVE_DUPLICATES suites)
    if(NOT suites)
      message(FATAL_ERROR "${src}: no test suite found for the test group ${G_NAME}")
    endif()
    set(filter "")
    foreach(suite IN LISTS suites)
      if(suite IN_LIST seen_suites)
        message(FATAL_ERROR "${src}: test suite ${suite} is also declared by another file of the test group ${G_NAME}")
      endif()
      list(APPEND seen_suites ${suite})
      # Value-parameterised suites run as <instantiation>/<suite>, typed ones as
      # <suite>/<type>.
      string(APPEND filter "${suite}.*:*/${suite}.*:${suite}/*:")
    endforeach()
    string(REGEX REPLACE ":$" "" filter "${filter}")
    _vantrel_register_test(${test_name} ${G_NAME} "--gtest_filter=${filter}"
                           "${G_TIMEOUT}" "${G_LABELS}" "${G_ENV}")
  endforeach()
endfunction()

# The executable of a test or test group, with the compile options of test code.
function(_vantrel_test_executable name sources libs no_main tsan)
  add_executable(${name} ${sources})
  if(no_main)
    target_link_libraries(${name} PRIVATE ${libs} vantrel_test_support vantrel_test_death_reexec GTest::gtest GTest::gmock Threads::Threads)
  else()
    target_link_libraries(${name} PRIVATE ${libs} vantrel_test_support vantrel_test_death_reexec GTest::gtest_main GTest::gmock Threads::Threads)
  endif()
  # In the AddressSanitizer build the test code itself is compiled without optimisation:
  # the tests' gtest-heavy sources take about half the compile time that way, while the
  # libraries they exercise keep the build's own optimisation. The ThreadSanitizer build
  # keeps one level for all: its lock-order graph identifies mutexes by address, and the
  # unoptimised test frames put one test's stack mutex where another test's was.
  if(VANTREL_SANITIZE STREQUAL "address")
    target_compile_options(${name} PRIVATE -O0)
  endif()
  # Nor do the tests' own sources carry line tables in the sanitizer builds (a tenth to a
  # quarter of their compile time): an assertion prints its own file and line, and a
  # sanitizer report still names the test's functions, with lines in the libraries' frames.
  if(VANTREL_SANITIZE)
    target_compile_options(${name} PRIVATE -g0)
  endif()
  if(tsan)
    add_dependencies(vantrel_tsan_tests ${name})
  endif()
endfunction()

# The tests that take longest, with their running time in seconds in the AddressSanitizer
# build on a 2-core machine (cmake/TestCosts.cmake). ctest -j starts the costliest tests
# first, so that none of them starts last and runs alone while the other cores idle; a
# fresh build tree has no timings of its own to order by.
include(${CMAKE_CURRENT_LIST_DIR}/TestCosts.cmake)

# vantrel_test_cost(test): gives test its COST from the table, when the table has it.
function(vantrel_test_cost test)
  _vantrel_cost_of(seconds ${test})
  if(seconds)
    set_tests_properties(${test} PROPERTIES COST ${seconds})
  endif()
endfunction()

# Sets var to the table's seconds for test, or to nothing. A name in the table ending in *
# stands for every test whose name starts with what precedes it.
function(_vantrel_cost_of var test)
  set(costs ${VANTREL_TEST_COSTS})
  set(${var} "" PARENT_SCOPE)
  while(costs)
    list(POP_FRONT costs pattern seconds)
    if(pattern MATCHES "^(.*)[*]$")
      string(FIND "${test}" "${CMAKE_MATCH_1}" at)
    elseif(test STREQUAL pattern)
      set(at 0)
    else()
      set(at -1)
    endif()
    if(at EQUAL 0)
      set(${var} ${seconds} PARENT_SCOPE)
      return()
    endif()
  endwhile()
endfunction()

# Registers one CTest test that runs executable with the given arguments.
function(_vantrel_register_test test executable args timeout labels env)
  add_test(NAME ${test} COMMAND ${executable} ${args})
  vantrel_test_cost(${test})
  if(NOT timeout)
    set(timeout 300)
  endif()
  vantrel_test_timeout(timeout ${timeout})
  set_tests_properties(${test} PROPERTIES TIMEOUT ${timeout}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(labels)
    set_tests_properties(${test} PROPERTIES LABELS "${labels}")
  endif()
  if(env)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "${env}")
  endif()
endfunction()

# Every test runs with the development key's notice off (VANTREL_DEV_KEY_NOTICE=off): a
# development-key build's programs start with that WARNING on standard error, and the
# tests compare what the programs print whole. signing_key_options checks the notice.
function(add_test)
  _add_test(${ARGV})
  if(ARGV0 STREQUAL "NAME")
    set_property(TEST ${ARGV1} APPEND PROPERTY ENVIRONMENT VANTREL_DEV_KEY_NOTICE=off)
  endif()
endfunction()

# Registers every case of the executable as a CTest test of its own, with the properties
# _vantrel_register_test gives. The cases are listed by the executable itself
# (--gtest_list_tests, through the build's emulator when it names one) when ctest runs
# after it was built, so that parameterised cases are found as the executable has them.
function(_vantrel_register_cases executable timeout labels env)
  include(GoogleTest)
  # The discovered tests' properties travel as one flat list: a second variable would be
  # taken for a property name.
  if(env)
    message(FATAL_ERROR "${executable}: EACH_CASE takes no ENV")
  endif()
  if(NOT timeout)
    set(timeout 300)
  endif()
  vantrel_test_timeout(timeout ${timeout})
  vantrel_test_timeout(discovery_timeout 120)
  # As add_test below gives every other test.
  set(properties TIMEOUT ${timeout} ENVIRONMENT VANTREL_DEV_KEY_NOTICE=off)
  if(labels)
    list(APPEND properties LABELS "${labels}")
  endif()
  # Every case of the executable has the cost the table gives them together.
  _vantrel_cost_of(seconds "${executable}.*")
  if(seconds)
    list(APPEND properties COST ${seconds})
  endif()
  gtest_discover_tests(${executable} TEST_PREFIX "${executable}." DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES NO_PRETTY_TYPES
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} DISCOVERY_TIMEOUT ${discovery_timeout} PROPERTIES ${properties})
endfunction()

# vantrel_add_bench(NAME name SOURCES ... [LIBS ...]): a Google Benchmark executable,
# built by the normal build and never run by the tests.
function(vantrel_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  # The sanitizer builds compile the benchmarks only to keep them building; they are
  # never run there, so their own sources take the cheapest compile.
  if(VANTREL_SANITIZE)
    target_compile_options(${B_NAME} PRIVATE -O0 -g0)
  endif()
endfunction()

# vantrel_program_path(<var> <target>): how a script, or a configuration a test writes,
# names a built program to run. Natively it is the program itself. In a cross build that
# names an emulator it is a small shell script under <build>/emulated that starts the
# program under the emulator, so that nothing depends on the machine's binfmt set-up.
function(vantrel_program_path var target)
  if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    set(words "")
    foreach(word IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
      string(APPEND words "'${word}' ")
    endforeach()
    set(wrapper ${CMAKE_BINARY_DIR}/emulated/${target})
    # One wrapper per program, however many folders ask for it.
    get_property(generated GLOBAL PROPERTY vantrel_emulated_${target})
    if(generated)
      set(${var} ${wrapper} PARENT_SCOPE)
      return()
    endif()
    set_property(GLOBAL PROPERTY vantrel_emulated_${target} TRUE)
    file(GENERATE OUTPUT ${wrapper}
      CONTENT "#!/bin/sh\nexec ${words}'$<TARGET_FILE:${target}>' \"$@\"\n"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set(${var} ${wrapper} PARENT_SCOPE)
  else()
    set(${var} $<TARGET_FILE:${target}> PARENT_SCOPE)
  endif()
endfunction()

# vantrel_add_folder_tests(PREFIX prefix LIBS ... [COUNTING file ...])
# Every *_test.cpp of the calling folder: those ending in _mt_test.cpp form the folder's
# threads group <prefix>_mt_tests (also built and run in the ThreadSanitizer build), the
# others its group <prefix>_tests. The COUNTING files count heap allocations
# (tests/support/CountedAllocations.h) by replacing malloc for the whole program, so each
# is an executable of its own, <prefix>_<file name>.
function(vantrel_add_folder_tests)
  cmake_parse_arguments(F "" "PREFIX" "LIBS;COUNTING" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(plain_sources "")
  set(mt_sources "")
  foreach(src ${test_sources})
    get_filename_component(base ${src} NAME_WE)
    if(src IN_LIST F_COUNTING)
      vantrel_add_test(NAME ${F_PREFIX}_${base} SOURCES ${src} LIBS ${F_LIBS})
      if(TARGET ${F_PREFIX}_${base})
        target_link_options(${F_PREFIX}_${base} PRIVATE -Wl,--wrap=malloc -Wl,--wrap=calloc -Wl,--wrap=realloc)
      endif()
    elseif(base MATCHES "_mt_test$")
      list(APPEND mt_sources ${src})
    else()
      list(APPEND plain_sources ${src})
    endif()
  endforeach()
  vantrel_add_test_group(NAME ${F_PREFIX}_tests PREFIX ${F_PREFIX} SOURCES ${plain_sources} LIBS ${F_LIBS})
  vantrel_add_test_group(NAME ${F_PREFIX}_mt_tests PREFIX ${F_PREFIX} SOURCES ${mt_sources} LIBS ${F_LIBS} TSAN)
endfunction()
