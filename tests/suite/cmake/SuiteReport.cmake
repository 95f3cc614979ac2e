# Reading googletest's JSON report of a run of p11suite, for the failure messages of its
# tests. Included by CheckSuiteRun.cmake.

# zorvel_read_suite_report(<json file>): sets, in the caller's scope, report_tests to the
# "Case.Test" names of the tests that ran (disabled ones are left out), and for the i-th of
# them report_first_<i> (its first failure message) and report_failures_<i> (all of them,
# each ending in a newline). The results themselves are read from p11suite's output.
# A message is read without the newlines it ends in: a newer googletest (1.16) ends each
# with one of its own, which 1.12 does not write.
function(zorvel_read_suite_report file)
  file(READ "${file}" json)
  set(tests "")
  set(i 0)
  string(JSON suites LENGTH "${json}" testsuites)
  if(suites EQUAL 0)
    set(report_tests "" PARENT_SCOPE) # the filter matched no test
    return()
  endif()
  math(EXPR last_suite "${suites} - 1")
  foreach(s RANGE ${last_suite})
    string(JSON suite GET "${json}" testsuites ${s} name)
    string(JSON count LENGTH "${json}" testsuites ${s} testsuite)
    if(count EQUAL 0)
      continue()
    endif()
    math(EXPR last_test "${count} - 1")
    foreach(t RANGE ${last_test})
      string(JSON run GET "${json}" testsuites ${s} testsuite ${t} status)
      string(JSON test GET "${json}" testsuites ${s} testsuite ${t} name)
      if(NOT run STREQUAL "RUN" OR test STREQUAL "")
        continue() # disabled; or, from a newer googletest, a case's set-up or tear-down
      endif()
      string(JSON result GET "${json}" testsuites ${s} testsuite ${t} result)
      string(JSON failures ERROR_VARIABLE none LENGTH "${json}" testsuites ${s} testsuite ${t} failures)
      set(first "")
      set(all "")
      if(NOT result STREQUAL "SKIPPED" AND NOT none AND failures GREATER 0)
        math(EXPR last_failure "${failures} - 1")
        foreach(f RANGE ${last_failure})
          string(JSON message GET "${json}" testsuites ${s} testsuite ${t} failures ${f} failure)
          string(REGEX REPLACE "\n+$" "" message "${message}")
          if(f EQUAL 0)
            set(first "${message}")
          endif()
          string(APPEND all "${message}\n")
        endforeach()
      endif()
      list(APPEND tests "${suite}.${test}")
      set(report_first_${i} "${first}" PARENT_SCOPE)
      set(report_failures_${i} "${all}" PARENT_SCOPE)
      math(EXPR i "${i} + 1")
    endforeach()
  endforeach()
  set(report_tests "${tests}" PARENT_SCOPE)
endfunction()
