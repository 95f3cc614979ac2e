# Sourced by run-suite.sh:
#
#   watch_suite_output LISTED PID RESULTS STOP <p11suite's standard output
#
# passes p11suite's output on, line by line, and ends p11suite (SIGTERM, PID) at the first
# result that is not expected: a failure of a test not named in LISTED (the tests expected
# to fail, a name a line), a pass of one named there, or a skip. googletest's own
# --gtest_fail_fast would stop at the first failure, expected or not. Writes to RESULTS the
# results of the iteration running, a line "<Case.Test> <passed, failed or skipped>" each
# (emptied when an iteration ends), also of the tests that ended before p11suite did, and
# to STOP "<Case.Test> <result> <iterations ended before>" at the stop.
watch_suite_output() {
  local listed="$1" suite="$2" results="$3" stop="$4"
  local -A expected=()
  local line plain name result listing=0 ended=0 stopped=false
  local esc=$'\033'
  local summary_list='^\[  (FAILED  |SKIPPED )\] ([0-9]+) tests?, listed below:$'
  local iteration_end='^\[==========\] .* ran\.'
  local test_end='^\[ *(OK|FAILED|SKIPPED) *\] ([^ ]+\.[^ ]+)( \([0-9]+ ms\))?$'
  while IFS= read -r name; do [ -z "$name" ] || expected[$name]=1; done <"$listed"
  : >"$results"
  while IFS= read -r line || [ -n "$line" ]; do
    printf '%s\n' "$line"
    plain="${line//$esc\[0;3[123]m/}" # googletest's colours
    plain="${plain//$esc\[m/}"
    if [[ $plain =~ $summary_list ]]; then
      # The iteration's summary names its failed and skipped tests again.
      listing=$((listing + BASH_REMATCH[2]))
    elif [[ $plain =~ $iteration_end ]]; then
      ended=$((ended + 1))
      : >"$results"
    elif [[ $plain =~ $test_end ]]; then
      name="${BASH_REMATCH[2]}"
      case "${BASH_REMATCH[1]}" in OK) result=passed ;; FAILED) result=failed ;; *) result=skipped ;; esac
      if [ "$listing" -gt 0 ] && [ "$result" != passed ]; then
        listing=$((listing - 1))
        continue
      fi
      echo "$name $result" >>"$results"
      $stopped && continue
      case "$result ${expected[$name]-unlisted}" in
        "skipped "* | "failed unlisted" | "passed 1")
          kill -TERM "$suite" 2>/dev/null || true
          echo "$name $result $ended" >"$stop"
          stopped=true ;;
      esac
    fi
  done
}
