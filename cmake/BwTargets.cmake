# Helper functions shared by every target, so a new module is a few lines.
#
# Sources are collected per folder (non-recursive). Adding a file to a library
# or a test binary therefore needs no edit of any CMakeLists.txt; CMake re-globs
# on every build thanks to CONFIGURE_DEPENDS.

set(BW_WARNINGS -Wall -Wextra)

# bw_add_library(<target> [SHARED] DIR <folder> [DEPS <targets...>])
function(bw_add_library target)
  cmake_parse_arguments(ARG "SHARED" "DIR" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp" "${ARG_DIR}/*.c")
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
  if(ARG_DEPS)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# bw_add_test(<target> LABEL <label> DIR <folder> [LIBS <targets...>])
# One GoogleTest binary per folder; each test case becomes its own CTest entry
# (so it also runs in its own process) carrying the label.
function(bw_add_test target)
  cmake_parse_arguments(ARG "" "DIR;LABEL;TIMEOUT" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  add_executable(${target} ${sources})
  target_compile_options(${target} PRIVATE ${BW_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
endfunction()
