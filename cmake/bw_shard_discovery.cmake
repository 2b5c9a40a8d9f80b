# Run by CTest (through a test program's TEST_INCLUDE_FILES entry, see
# bw_add_test): registers the program as a few CTest tests, each a GoogleTest
# shard (GTEST_TOTAL_SHARDS / GTEST_SHARD_INDEX: every n-th test case) run in
# a process of its own. The number of test cases is read from the program's
# --gtest_list_tests; the registrations are kept next to the program until it
# changes.
#
# Expects BW_SHARD_PROGRAM, BW_SHARD_NAME, BW_SHARD_WORKDIR, BW_SHARD_LABEL,
# BW_SHARD_CASES (test cases per shard at most), BW_SHARD_TIMEOUT (seconds
# for a shard of one case; each further case adds BW_SHARD_TIMEOUT_PER_CASE)
# BW_SHARD_LIST (the kept registrations) and BW_SHARD_INCLUDE (the file that
# set these and included this script).

if(NOT EXISTS "${BW_SHARD_PROGRAM}")
  # Not built: one test that says so, as a missing program must not pass.
  add_test("${BW_SHARD_NAME}_NOT_BUILT" "${BW_SHARD_PROGRAM}")
  return()
endif()

# Made anew when the program, this script or the settings (BW_SHARD_INCLUDE,
# the file that set them) changed.
if(NOT EXISTS "${BW_SHARD_LIST}" OR "${BW_SHARD_PROGRAM}" IS_NEWER_THAN "${BW_SHARD_LIST}"
   OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${BW_SHARD_LIST}"
   OR "${BW_SHARD_INCLUDE}" IS_NEWER_THAN "${BW_SHARD_LIST}")
  execute_process(
    COMMAND "${BW_SHARD_PROGRAM}" --gtest_list_tests
    WORKING_DIRECTORY "${BW_SHARD_WORKDIR}"
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE listing_errors
    RESULT_VARIABLE status
    TIMEOUT 120)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "listing the tests of ${BW_SHARD_PROGRAM} failed (${status}):\n${listing}\n${listing_errors}")
  endif()

  # The listing: a line per suite ("Name."), then an indented line per case.
  string(REPLACE "\n" ";" lines "${listing}")
  set(cases 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^  [A-Za-z_0-9]")
      math(EXPR cases "${cases} + 1")
    endif()
  endforeach()
  if(cases EQUAL 0)
    message(FATAL_ERROR "${BW_SHARD_PROGRAM} lists no tests:\n${listing}")
  endif()

  math(EXPR shards "(${cases} + ${BW_SHARD_CASES} - 1) / ${BW_SHARD_CASES}")
  math(EXPR per_shard "(${cases} + ${shards} - 1) / ${shards}")
  math(EXPR timeout "${BW_SHARD_TIMEOUT} + (${per_shard} - 1) * ${BW_SHARD_TIMEOUT_PER_CASE}")
  set(content "")
  foreach(index RANGE 1 ${shards})
    math(EXPR gtest_index "${index} - 1")
    set(name "${BW_SHARD_NAME}-${index}of${shards}")
    string(APPEND content
      "add_test([=[${name}]=] [=[${BW_SHARD_PROGRAM}]=])\n"
      "set_tests_properties([=[${name}]=] PROPERTIES WORKING_DIRECTORY [=[${BW_SHARD_WORKDIR}]=]"
      " LABELS [=[${BW_SHARD_LABEL}]=] TIMEOUT ${timeout} COST ${per_shard}"
      " ENVIRONMENT [=[GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${gtest_index}]=])\n")
  endforeach()
  file(WRITE "${BW_SHARD_LIST}" "${content}")
endif()

include("${BW_SHARD_LIST}")
