# Runs p11suite once and judges the run as scripts/run-suite.sh does, by the same readers of
# p11suite's output and of googletest's report of each iteration, and the same verdict
# (scripts/lib/suite-output.awk, suite-report.awk, suite-verdict.awk): a test ran, every
# iteration reached its end, the exit status is what the results give, no failure came
# outside the tests (a test case's set-up or tear-down), the output and the reports agree
# test by test, and no result was unexpected; then by the expectations below, the failure
# messages read from googletest's JSON report of the last iteration.
#
#   cmake -DP11SUITE=<program> [-DARGS=<arg|arg|...>] [-DPIN_FROM_ENV=ON] [-DDATA_FILE=<path>]
#         [-DDATA_BYTES=<n>]
#         [-DLIBRARY_PATH=<dir>] [-DEXPECTED_FAILURES=<file> [-DLISTED_TEST=<Case.Test>]]
#         [-DEXPECT_ALSO_FAILING=<Case.Test,...> [-DALSO_FAILING_TEXT=<regex>]
#          [-DALL_FAILURES_TEXT=<regex>]]
#         [-DNAMED_FAILURES_TEXT=<regex>]
#         [-DEXPECT_PASSED=<n>] [-DEXPECT_FAILED=<n>] [-DMIN_FAILED=<n>] [-DFAILURE_TEXT=<regex>]
#         [-DOUTPUT_LINES=<regex> [-DOUTPUT_LINE_COUNT=<n>]] [-DFIRST_FAILURE_OUTPUT=<regex>]
#         -P CheckSuiteRun.cmake
#
# PIN_FROM_ENV   pass -p with $ZORVEL_TEST_USER_PIN (set by scripts/with-token.sh)
# DATA_FILE      write a deterministic data file of 40000 bytes there and pass it with -f
# DATA_BYTES     make the data file only this long
# LIBRARY_PATH   run with this directory first on LD_LIBRARY_PATH (another token library)
# LAUNCHER       run p11suite under this command (<program|arg|...>), e.g. valgrind
# EXPECTED_FAILURES
#                the tests listed there must fail and every other test that ran must pass;
#                with a --gtest_filter in ARGS, only the listed tests of the cases that ran
#                count (without it, or EXPECT_ALSO_FAILING, failures are counted, not judged)
# LISTED_TEST    a test listed in EXPECTED_FAILURES whose failure messages must be exactly
#                the ones listed for it there (as with ALL_FAILURES_TEXT)
# EXPECT_ALSO_FAILING
#                tests that must fail as well, e.g. under a fault switch; the first
#                failure message of each must match ALSO_FAILING_TEXT when given
# ALL_FAILURES_TEXT
#                all failure messages of each test in EXPECT_ALSO_FAILING, one after
#                another, each ending in a newline, must match this (anchor it with ^ and
#                $ to say at which checks the test fails and how often)
# NAMED_FAILURES_TEXT
#                the same, matched against the test's name and a newline before its
#                failure messages, so that one regex can say which tests fail how
# EXPECT_PASSED, EXPECT_FAILED
#                the numbers of tests that must have passed and failed
# MIN_FAILED     the least number of tests that must have failed
# FAILURE_TEXT   every failing test's first failure message must match this
# SKIPPED_AS_FAILED
#                failures outside the tests (a case's set-up or tear-down) are expected, and
#                a test they skip counts as failed, not as a problem
# OUTPUT_LINES   exactly OUTPUT_LINE_COUNT (default 1) lines of p11suite's output, standard
#                output and error together, must contain a match of this regex (one that
#                does not span lines), e.g. the token's trace lines of one call
# FIRST_FAILURE_OUTPUT
#                the first failure p11suite prints, from its "file:line: Failure" line to
#                the next line that starts with "[" without the newlines before it,
#                must match this; it also covers a suite set-up's failure, which the JSON
#                report of googletest 1.12 leaves out
cmake_minimum_required(VERSION 3.19)

if(NOT P11SUITE)
  message(FATAL_ERROR "P11SUITE not given")
endif()

set(command "")
if(LAUNCHER)
  string(REPLACE "|" ";" command "${LAUNCHER}")
endif()
list(APPEND command ${P11SUITE})
if(ARGS)
  string(REPLACE "|" ";" extra "${ARGS}")
  list(APPEND command ${extra})
endif()
if(PIN_FROM_ENV)
  if(NOT DEFINED ENV{ZORVEL_TEST_USER_PIN})
    message(FATAL_ERROR "ZORVEL_TEST_USER_PIN is not set: run under scripts/with-token.sh")
  endif()
  list(APPEND command -p "$ENV{ZORVEL_TEST_USER_PIN}")
endif()
if(DATA_FILE)
  set(data "")
  foreach(i RANGE 1 625)
    string(SHA256 block "p11suite data ${i}")
    string(APPEND data "${block}")
  endforeach()
  if(DATA_BYTES)
    string(SUBSTRING "${data}" 0 ${DATA_BYTES} data)
  endif()
  file(WRITE "${DATA_FILE}" "${data}")
  list(APPEND command -f "${DATA_FILE}")
endif()
if(LIBRARY_PATH)
  set(ENV{LD_LIBRARY_PATH} "${LIBRARY_PATH}:$ENV{LD_LIBRARY_PATH}")
endif()

# Files of this run's own: runs without a token share their working directory.
string(RANDOM LENGTH 12 run_tag)
foreach(kind report reports output_file errors_file expected_file facts report_facts)
  get_filename_component(${kind} "p11suite-${kind}-${run_tag}.txt" ABSOLUTE)
endforeach()

find_program(mawk_program mawk)
if(NOT mawk_program)
  message(FATAL_ERROR "mawk not found (scripts/install-deps.sh installs it)")
endif()
set(lib "${CMAKE_CURRENT_LIST_DIR}/../../../scripts/lib")

# p11suite runs as a run of scripts/lib/run-processes.sh: its output and standard error go
# to files of the run's scratch folder, and what the token library leaves running (found by
# the run's mark, or by a file of the folder that it holds) is ended once p11suite has
# ended, so that it neither holds the judge up nor stays. googletest writes its report of
# each iteration into a pipe, read by the reader of the reports as p11suite runs; the pipe
# is held open for writing until p11suite has ended, so that the reader sees the reports'
# end only then. The run prints p11suite's exit status and the reader's, and says on
# standard error what it ended.
execute_process(COMMAND mkfifo "${reports}" RESULT_VARIABLE fifo_status)
if(NOT fifo_status EQUAL 0)
  message(FATAL_ERROR "mkfifo ${reports} failed (${fifo_status})")
endif()
list(APPEND command "--gtest_output=json:${reports}")
set(run_script [=[
. "$1/run-processes.sh"
run_processes_begin "$2"
exec 5<>"$3" 3>"$3" 4<"$3" 5<&-
"$4" -f "$1/suite-report.awk" -v facts="$5" -v copy="$6" <&4 3>&- 4<&- &
reader=$!
exec 4<&-
output="$7" errors="$8"
shift 8
status=0
"$@" </dev/null >"$run_folder/output" 2>"$run_folder/errors" 3>&- || status=$?
exec 3>&-
run_looks=1 end_run_processes "$reader"
[ -z "$run_ended_pids" ] || echo "processes that the token library left running were ended: $run_ended_pids" >&2
reader_status=0
wait "$reader" || reader_status=$?
mv "$run_folder/output" "$output" && mv "$run_folder/errors" "$errors" || exit 1
echo "$status $reader_status"
]=])
get_filename_component(run_folder "p11suite-run-${run_tag}" ABSOLUTE)
execute_process(COMMAND bash -c "${run_script}" p11suite-run ${lib} ${run_folder} ${reports} ${mawk_program}
                        ${report_facts} ${report} ${output_file} ${errors_file} ${command}
                RESULT_VARIABLE run_status OUTPUT_VARIABLE statuses OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REMOVE "${reports}")
if(NOT run_status EQUAL 0 OR NOT statuses MATCHES "^([0-9]+) ([0-9]+)$")
  message(FATAL_ERROR "the run of p11suite failed (${run_status})")
endif()
set(status ${CMAKE_MATCH_1})
set(report_reader_status ${CMAKE_MATCH_2})
file(READ "${output_file}" output)
file(READ "${errors_file}" errors)
string(APPEND output "${errors}")

include(${CMAKE_CURRENT_LIST_DIR}/ExpectedFailures.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/SuiteReport.cmake)

# The tests expected to fail.
set(expected "")
if(EXPECTED_FAILURES)
  zorvel_read_expected_failures("${EXPECTED_FAILURES}" listed)
  set(expected "${listed_tests}")
endif()
set(also_failing "")
if(EXPECT_ALSO_FAILING)
  string(REPLACE "," ";" also_failing "${EXPECT_ALSO_FAILING}")
  list(APPEND expected ${also_failing})
endif()
if(LISTED_TEST)
  if(NOT LISTED_TEST IN_LIST expected OR ALL_FAILURES_TEXT)
    message(FATAL_ERROR "LISTED_TEST ${LISTED_TEST}: not listed in EXPECTED_FAILURES, or given with ALL_FAILURES_TEXT")
  endif()
  list(APPEND also_failing "${LISTED_TEST}")
  set(ALL_FAILURES_TEXT "${listed_failures_${LISTED_TEST}}")
endif()

# The reader of p11suite's output, and the verdict.
if(NOT report_reader_status EQUAL 0 OR NOT EXISTS "${report_facts}")
  message(FATAL_ERROR "the reader of googletest's reports failed (${report_reader_status}): ${errors}")
endif()
set(reader ${mawk_program} -f ${lib}/suite-output.awk -v facts=${facts})
if(EXPECTED_FAILURES OR also_failing)
  list(JOIN expected "\n" names)
  file(WRITE "${expected_file}" "${names}\n")
  list(APPEND reader -v listed=${expected_file})
endif()
if(SKIPPED_AS_FAILED)
  list(APPEND reader -v setup_failures_expected=1)
endif()
execute_process(COMMAND ${reader} ${output_file} RESULT_VARIABLE reader_status)
if(NOT reader_status EQUAL 0 OR NOT EXISTS "${facts}")
  message(FATAL_ERROR "the reader of p11suite's output failed (${reader_status})")
endif()
set(iterations 1)
foreach(arg IN LISTS extra)
  if(arg MATCHES "^--gtest_repeat=(.*)$")
    set(iterations "${CMAKE_MATCH_1}")
  endif()
endforeach()
execute_process(COMMAND ${mawk_program} -f ${lib}/suite-verdict.awk -v "status=${status}" -v iterations=${iterations}
                        ${facts} ${report_facts}
                OUTPUT_VARIABLE verdict OUTPUT_STRIP_TRAILING_WHITESPACE)
set(problems "")
string(REGEX MATCHALL "  unexpected: [^\n]*" verdict_problems "${verdict}")
foreach(problem IN LISTS verdict_problems)
  string(REGEX REPLACE "^  unexpected: " "" problem "${problem}")
  list(APPEND problems "${problem}")
endforeach()

# The failure messages of each test, from the report.
if(EXISTS "${report}")
  zorvel_read_suite_report("${report}")
  set(i 0)
  foreach(name IN LISTS report_tests)
    set(first_${name} "${report_first_${i}}")
    set(failures_${name} "${report_failures_${i}}")
    math(EXPR i "${i} + 1")
  endforeach()
endif()
# The results of every iteration: one whose results are the previous one's has them again
# (an iteration of no result has no line).
file(STRINGS "${facts}" result_facts REGEX "^result(-same)? ")
set(results "")
set(iteration_results "")
set(iteration 0)
foreach(line IN LISTS result_facts)
  if(NOT line MATCHES "^result(-same)? ([0-9]+)")
    message(FATAL_ERROR "not a result: ${line}")
  endif()
  math(EXPR previous "${CMAKE_MATCH_2} - 1")
  if(NOT CMAKE_MATCH_2 EQUAL iteration AND NOT (CMAKE_MATCH_1 AND previous EQUAL iteration))
    set(iteration_results "")
  endif()
  set(iteration ${CMAKE_MATCH_2})
  if(CMAKE_MATCH_1)
    list(APPEND results ${iteration_results})
  else()
    list(APPEND iteration_results "${line}")
    list(APPEND results "${line}")
  endif()
endforeach()
file(REMOVE "${report}" "${output_file}" "${errors_file}" "${expected_file}" "${facts}" "${report_facts}")
set(passed 0)
set(failed 0)
set(seen "")
foreach(line IN LISTS results)
  if(NOT line MATCHES "^result [0-9]+ ([^ ]+) (passed|failed|skipped)$")
    message(FATAL_ERROR "not a result: ${line}")
  endif()
  set(name "${CMAKE_MATCH_1}")
  set(result "${CMAKE_MATCH_2}")
  list(APPEND seen "${name}")
  set(first "${first_${name}}")
  set(all_failures "${failures_${name}}")
  list(FIND expected "${name}" listed_at)
  list(FIND also_failing "${name}" also)
  if(result STREQUAL "skipped" AND SKIPPED_AS_FAILED)
    math(EXPR failed "${failed} + 1")
  elseif(result STREQUAL "failed")
    math(EXPR failed "${failed} + 1")
    if(listed_at EQUAL -1 AND (EXPECTED_FAILURES OR also_failing))
      list(APPEND problems "${name}: its first failure: ${first}")
    endif()
    if(NOT also EQUAL -1 AND ALSO_FAILING_TEXT AND NOT first MATCHES "${ALSO_FAILING_TEXT}")
      list(APPEND problems "${name}: failure does not match '${ALSO_FAILING_TEXT}': ${first}")
    endif()
    if(NOT also EQUAL -1 AND ALL_FAILURES_TEXT AND NOT all_failures MATCHES "${ALL_FAILURES_TEXT}")
      list(APPEND problems "${name}: failures do not match '${ALL_FAILURES_TEXT}': ${all_failures}")
    endif()
    if(NOT also EQUAL -1 AND NAMED_FAILURES_TEXT AND NOT "${name}\n${all_failures}" MATCHES "${NAMED_FAILURES_TEXT}")
      list(APPEND problems "${name}: failures do not match '${NAMED_FAILURES_TEXT}': ${all_failures}")
    endif()
    if(FAILURE_TEXT AND NOT first MATCHES "${FAILURE_TEXT}")
      list(APPEND problems "${name}: failure does not match '${FAILURE_TEXT}': ${first}")
    endif()
  elseif(result STREQUAL "passed")
    math(EXPR passed "${passed} + 1")
  endif()
endforeach()

set(seen_cases "")
foreach(name IN LISTS seen)
  string(REGEX REPLACE "\\..*" "" case "${name}")
  list(APPEND seen_cases "${case}")
endforeach()
foreach(name IN LISTS expected)
  list(FIND seen "${name}" ran)
  string(REGEX REPLACE "\\..*" "" case "${name}")
  list(FIND seen_cases "${case}" case_ran)
  if(ran EQUAL -1 AND case_ran EQUAL -1 AND ARGS MATCHES "--gtest_filter" AND NOT name IN_LIST also_failing)
    continue() # filtered out with its case
  endif()
  if(ran EQUAL -1)
    list(APPEND problems "${name}: listed as expected to fail but did not run")
  endif()
endforeach()
if(DEFINED EXPECT_PASSED AND NOT passed EQUAL EXPECT_PASSED)
  list(APPEND problems "${passed} tests passed, expected ${EXPECT_PASSED}")
endif()
if(DEFINED EXPECT_FAILED AND NOT failed EQUAL EXPECT_FAILED)
  list(APPEND problems "${failed} tests failed, expected ${EXPECT_FAILED}")
endif()
if(DEFINED MIN_FAILED AND failed LESS MIN_FAILED)
  list(APPEND problems "${failed} tests failed, expected at least ${MIN_FAILED}")
endif()

if(DEFINED OUTPUT_LINES)
  if(NOT DEFINED OUTPUT_LINE_COUNT)
    set(OUTPUT_LINE_COUNT 1)
  endif()
  # Each matching line becomes one marker character, and the markers are counted.
  string(ASCII 1 marker)
  string(REGEX REPLACE "[^\n]*(${OUTPUT_LINES})[^\n]*" "${marker}" marked "${output}")
  string(REGEX REPLACE "[^${marker}]+" "" marks "${marked}")
  string(LENGTH "${marks}" lines)
  if(NOT lines EQUAL OUTPUT_LINE_COUNT)
    list(APPEND problems "${lines} output lines match '${OUTPUT_LINES}', expected ${OUTPUT_LINE_COUNT}")
  endif()
endif()
if(DEFINED FIRST_FAILURE_OUTPUT)
  string(REGEX MATCH "[^\n]+:[0-9]+: Failure\n" failure_line "${output}")
  if(failure_line STREQUAL "")
    list(APPEND problems "p11suite printed no failure, expected one matching '${FIRST_FAILURE_OUTPUT}'")
  else()
    string(FIND "${output}" "${failure_line}" start)
    string(SUBSTRING "${output}" ${start} -1 first_failure)
    string(FIND "${first_failure}" "\n[" end)
    string(SUBSTRING "${first_failure}" 0 ${end} first_failure)
    # A newer googletest (1.16) ends each failure with a blank line, which 1.12 does not.
    string(REGEX REPLACE "\n+$" "" first_failure "${first_failure}")
    if(NOT first_failure MATCHES "${FIRST_FAILURE_OUTPUT}")
      list(APPEND problems "the first failure printed does not match '${FIRST_FAILURE_OUTPUT}': ${first_failure}")
    endif()
  endif()
endif()

message("p11suite: ${passed} passed, ${failed} failed, exit status ${status}")
if(problems)
  message("${output}")
  foreach(problem IN LISTS problems)
    message("  ${problem}")
  endforeach()
  message(FATAL_ERROR "the run of p11suite does not meet its expectations")
endif()
