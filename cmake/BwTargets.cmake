# Helper functions shared by every target, so a new module is a few lines.
#
# Sources are collected per folder (non-recursive). Adding a file to a library
# or a test binary therefore needs no edit of any CMakeLists.txt; CMake re-globs
# on every build thanks to CONFIGURE_DEPENDS.

set(BW_WARNINGS -Wall -Wextra)

# How much of the build time goes where, and why these switches exist, is in
# docs/architecture.md ("Build").
set(BW_TEST_OPTIMIZATION "" CACHE STRING
    "Optimisation flag for the code only tests run (test programs, test support, test hosts); empty: the build type's")
option(BW_UNITY_TESTS "Compile the test programs and the test support library in unity batches" ON)
option(BW_UNITY_LIBRARIES "Compile the bw libraries in unity batches" OFF)
# 0: one batch a target. Neighbouring sources instantiate the same templates
# and inline functions; compiled together, each is compiled once, which
# saves a quarter to a third of the CPU time of the batches of 8 used before.
set(BW_UNITY_BATCH_SIZE 0 CACHE STRING "Sources per unity batch (0: all of a target's)")
# Set by the top-level CMakeLists.txt when the fuzz targets need them: the
# flags every library (and fuzz target) is compiled with, not the test programs.
set(BW_COVERAGE_FLAGS "")

function(bw_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${BW_UNITY_BATCH_SIZE})
endfunction()

# bw_test_code(<target>): the compile settings of code that only tests run.
function(bw_test_code target)
  if(BW_TEST_OPTIMIZATION)
    target_compile_options(${target} PRIVATE ${BW_TEST_OPTIMIZATION})
  endif()
  if(BW_UNITY_TESTS)
    bw_unity(${target})
  endif()
endfunction()

# bw_add_library(<target> [SHARED] DIR <folder> [SUBDIRS <folders...>] [DEPS <targets...>])
# SUBDIRS are folders below DIR (one per capability) whose sources build into
# the same library.
function(bw_add_library target)
  cmake_parse_arguments(ARG "SHARED" "DIR" "DEPS;SUBDIRS" ${ARGN})
  set(patterns "${ARG_DIR}/*.cpp" "${ARG_DIR}/*.c")
  foreach(sub IN LISTS ARG_SUBDIRS)
    list(APPEND patterns "${ARG_DIR}/${sub}/*.cpp" "${ARG_DIR}/${sub}/*.c")
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  if(NOT sources)
    # A library of headers only (so far): still a target others can link.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    if(ARG_DEPS)
      target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    endif()
    return()
  endif()
  if(ARG_SHARED)
    add_library(${target} SHARED ${sources})
  else()
    add_library(${target} STATIC ${sources})
  endif()
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_compile_options(${target} PRIVATE ${BW_WARNINGS})
  if(BW_COVERAGE_FLAGS)
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${BW_COVERAGE_FLAGS}>")
  endif()
  if(BW_UNITY_LIBRARIES)
    bw_unity(${target})
  endif()
  if(ARG_DEPS)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# bw_add_test(<target> LABEL <label> DIR <folder> [LIBS <targets...>] [TIMEOUT <s>] [PROCESS_PER_TEST])
# One GoogleTest binary per folder, registered as a few CTest tests that each
# run a shard of its test cases (at most BW_TEST_SHARD_CASES) in a process of
# their own (cmake/bw_shard_discovery.cmake): starting a sanitized program
# costs more than most of its tests, so a process per test case would spend
# most of the run starting programs. PROCESS_PER_TEST gives each test case its
# own CTest test and process instead, for programs whose cases load
# process-wide state (the platform tables). TIMEOUT is per test case: a shard
# gets it once plus 15 s for each further case. The main is
# tests/support/test_main (a home and configuration folder of its own for each
# test), whose target also holds the precompiled GoogleTest and standard
# headers every test program reuses.
set(BW_TEST_SHARD_CASES 40 CACHE STRING "Test cases per CTest test (one process) at most")
function(bw_add_test target)
  cmake_parse_arguments(ARG "PROCESS_PER_TEST" "DIR;LABEL;TIMEOUT" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  add_executable(${target} ${sources})
  target_compile_options(${target} PRIVATE ${BW_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} bw_test_main GTest::gtest)
  bw_test_code(${target})
  target_precompile_headers(${target} REUSE_FROM bw_test_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(ARG_PROCESS_PER_TEST)
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
    return()
  endif()
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_shards_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(BW_SHARD_PROGRAM [=[$<TARGET_FILE:${target}>]=])
set(BW_SHARD_NAME [=[${target}]=])
set(BW_SHARD_WORKDIR [=[${CMAKE_CURRENT_BINARY_DIR}]=])
set(BW_SHARD_LABEL [=[${ARG_LABEL}]=])
set(BW_SHARD_CASES ${BW_TEST_SHARD_CASES})
set(BW_SHARD_TIMEOUT ${ARG_TIMEOUT})
set(BW_SHARD_TIMEOUT_PER_CASE 15)
set(BW_SHARD_LIST [=[${CMAKE_CURRENT_BINARY_DIR}/${target}_shards.cmake]=])
set(BW_SHARD_INCLUDE [=[${include_file}]=])
include([=[${PROJECT_SOURCE_DIR}/cmake/bw_shard_discovery.cmake]=])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
