# Sums up a run of p11suite, one report for each iteration of the run (--gtest_repeat):
# googletest's JSON or XML report, or a list of results, a line "<Case.Test> <passed, failed
# or skipped>" for each test that ended, of an iteration that was stopped. Against the
# list of tests expected to fail on the stand-in:
#
#   cmake "-DREPORTS=<report>[;<report>...]" -DEXPECTED_FAILURES=<file> -P SummarizeSuiteReport.cmake
#
# Names each unexpected result (a failure or skip of a test not listed, or a pass of a
# listed one), then prints, as its last line, "<n> passed, <n> expected failures, <n>
# unexpected" over every iteration. Listed tests that did not run (a filter) are not counted.
cmake_minimum_required(VERSION 3.19)

include(${CMAKE_CURRENT_LIST_DIR}/ExpectedFailures.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/SuiteReport.cmake)
zorvel_read_expected_failures("${EXPECTED_FAILURES}" listed)
set(expected "${listed_tests}")

set(passed 0)
set(expected_failed 0)
set(unexpected "")
list(LENGTH REPORTS iterations)
set(iteration 0)
foreach(report IN LISTS REPORTS)
  math(EXPR iteration "${iteration} + 1")
  set(in_iteration "")
  if(iterations GREATER 1)
    set(in_iteration " (iteration ${iteration})")
  endif()
  file(READ "${report}" head LIMIT 1)
  if(head MATCHES "^<")
    zorvel_read_suite_xml_results("${report}")
  elseif(head MATCHES "^{")
    zorvel_read_suite_report("${report}")
  else()
    zorvel_read_suite_results("${report}")
  endif()
  set(i 0)
  foreach(name IN LISTS report_tests)
    set(result "${report_result_${i}}")
    math(EXPR i "${i} + 1")
    list(FIND expected "${name}" listed)
    if(result STREQUAL "skipped")
      list(APPEND unexpected "${name} skipped${in_iteration}")
    elseif(result STREQUAL "failed" AND listed EQUAL -1)
      list(APPEND unexpected "${name} failed${in_iteration}")
    elseif(result STREQUAL "failed")
      math(EXPR expected_failed "${expected_failed} + 1")
    elseif(listed EQUAL -1)
      math(EXPR passed "${passed} + 1")
    else()
      list(APPEND unexpected "${name} passed although listed in ${EXPECTED_FAILURES}${in_iteration}")
    endif()
  endforeach()
endforeach()

list(LENGTH unexpected unexpected_count)
foreach(item IN LISTS unexpected)
  message("  unexpected: ${item}")
endforeach()
message("${passed} passed, ${expected_failed} expected failures, ${unexpected_count} unexpected")
