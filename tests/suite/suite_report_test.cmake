# SuiteReport.cmake reads the JSON report of one run alike as googletest 1.12 and 1.16
# write it: 1.16 ends each failure message with a newline of its own and reports a case's
# set-up and tear-down failures as a test without a name.
#   cmake -P suite_report_test.cmake
# Writes its reports in the working directory.
include(${CMAKE_CURRENT_LIST_DIR}/cmake/SuiteReport.cmake)

# report_json(<out> <message end> <case B's extra entry>): the report of a run of case A
# (Two failed twice, Three passed, Four disabled) and case B (its set-up failed, One
# skipped).
function(report_json out end set_up_entry)
  set(${out} "{\"testsuites\": [
  {\"name\": \"A\", \"testsuite\": [
    {\"name\": \"Two\", \"status\": \"RUN\", \"result\": \"COMPLETED\", \"failures\": [
      {\"failure\": \"a.cpp:1\\nValue of: x\\n  Actual: false\\nExpected: true${end}\", \"type\": \"\"},
      {\"failure\": \"a.cpp:2\\nFailed\\nwords${end}\", \"type\": \"\"}]},
    {\"name\": \"Three\", \"status\": \"RUN\", \"result\": \"COMPLETED\"},
    {\"name\": \"DISABLED_Four\", \"status\": \"NOTRUN\", \"result\": \"SUPPRESSED\"}]},
  {\"name\": \"B\", \"testsuite\": [
    {\"name\": \"One\", \"status\": \"RUN\", \"result\": \"SKIPPED\"}${set_up_entry}]}]}" PARENT_SCOPE)
endfunction()

set(b_set_up_failure ",
    {\"name\": \"\", \"status\": \"RUN\", \"result\": \"COMPLETED\", \"failures\": [
      {\"failure\": \"b.cpp:9\\nFailed\\nset-up\\n\", \"type\": \"\"}]}")
report_json(json_1.12 "" "")
report_json(json_1.16 "\\n" "${b_set_up_failure}")

set(want_tests "A.Two;A.Three;B.One")
set(want_first "a.cpp:1\nValue of: x\n  Actual: false\nExpected: true")
set(want_failures "${want_first}\na.cpp:2\nFailed\nwords\n")
foreach(version 1.12 1.16)
  file(WRITE "report-${version}.json" "${json_${version}}")
  zorvel_read_suite_report("report-${version}.json")
  if(NOT report_tests STREQUAL want_tests)
    message(SEND_ERROR "googletest ${version}: tests ${report_tests}, expected ${want_tests}")
  endif()
  if(NOT report_first_0 STREQUAL want_first OR NOT report_failures_0 STREQUAL want_failures)
    message(SEND_ERROR "googletest ${version}: A.Two's first failure:\n${report_first_0}\nall:\n${report_failures_0}")
  endif()
  if(NOT report_first_1 STREQUAL "" OR NOT report_failures_2 STREQUAL "")
    message(SEND_ERROR "googletest ${version}: a failure read for a test that passed or was skipped")
  endif()
endforeach()
