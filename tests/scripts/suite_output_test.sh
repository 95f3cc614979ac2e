#!/usr/bin/env bash
# The reader of p11suite's output and the verdict (scripts/lib/suite-output.awk,
# suite-verdict.awk, held against googletest's report of the run) against a token library
# that writes to standard output without ending its line: each line of a real run's output
# in turn gets such text in front of it.
# A run with unexpected results must still fail, whichever line is hit; a run without
# must pass with the same count, or fail: never pass with another count.
#   suite_output_test.sh SOURCE_DIR P11SUITE
# Runs against the tokens of scripts/with-token.sh.
set -euo pipefail
src="$1" suite="$2"
lib="$src/scripts/lib"
fail() { echo "suite_output_test: $*" >&2; exit 1; }
cmake -DEXPECTED_FAILURES="$src/suite/standin-expected-failures.txt" -DOUTPUT=listed \
  -P "$src/tests/suite/cmake/ListExpectedFailures.cmake"

# verdict OUTPUT STATUS: the verdict's last line on p11suite's OUTPUT, which ended with
# STATUS (googletest's report of the run read into report-facts); its exit status is the
# verdict's.
verdict() {
  mawk -f "$lib/suite-output.awk" -v facts=facts -v listed=listed "$1" &&
    mawk -f "$lib/suite-verdict.awk" -v status="$2" facts report-facts | tail -n 1
}

# each_line_hit NAME ARG...: p11suite ARG..., then its output with each line hit in turn.
each_line_hit() {
  local name="$1" status=0 lines i want got hit_status
  shift
  "$suite" -p "$ZORVEL_TEST_USER_PIN" "$@" --gtest_output="json:$name.json" >"$name.out" 2>/dev/null || status=$?
  mawk -f "$lib/suite-report.awk" -v facts=report-facts "$name.json"
  want="$(verdict "$name.out" "$status")" && want_status=0 || want_status=1
  lines="$(wc -l <"$name.out")"
  for ((i = 1; i <= lines; i++)); do
    sed "${i}s/^/token library text without a newline /" "$name.out" >hit.out
    hit_status=0
    got="$(verdict hit.out "$status")" || hit_status=1
    if [ "$hit_status" = 0 ] && { [ "$want_status" = 1 ] || [ "$got" != "$want" ]; }; then
      sed -n "${i}p" "$name.out"
      fail "$name: with line $i hit, the run passes with \"$got\"; unhit: \"$want\", exit status $want_status"
    fi
  done
  echo "$name: \"$want\" (exit status $want_status); each of its $lines lines hit in turn: no false pass"
}
# One unexpected failure, among passes and an expected failure: signatures corrupted, the
# DSA case's keys made and one signed with; the DH case's listed failures.
dsa_one_signature='libC_GTest_DSA.Generate*:libC_GTest_DSA.Sign_MinSize:libC_GTest_DSA.CleanupPartition'
ZORVEL_P11_FAULTS=corrupt-signature each_line_hit one_unexpected_failure \
  --gtest_filter="$dsa_one_signature:libC_GTest_DH.*"
each_line_hit expected_failures_only --gtest_filter='libC_GTest_Fallback.*:libC_GTest_DH.*:NOT_Initialized.C_Fin*'
echo "suite_output_test: no line hit makes a false pass"
