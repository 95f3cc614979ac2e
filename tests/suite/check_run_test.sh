#!/usr/bin/env bash
# CheckSuiteRun.cmake, the judge of the ctests that run p11suite, fails a run that went
# wrong outside the tests, and says how: a token whose C_Finalize fails each case's
# tear-down, one that ends the process in its first C_Finalize with exit status 0, one
# that writes googletest's lines of a pass for a test that fails, and a run of no test. The
# same run without the misbehaviour passes, and so does one beside a process that the
# token library leaves running with p11suite's output: it does not hold the judge up, and
# ends with the run. No run leaves a process.
#   check_run_test.sh CHECK_RUN P11SUITE SHIM EXPECTED_FAILURES
# Runs in its token folder (scripts/with-token.sh).
set -euo pipefail
check_run="$1" p11suite="$2" shim="$3" expected_failures="$4"
fail() { echo "check_run_test: $*" >&2; exit 1; }

# judged STATUS MISBEHAVIOUR FILTER REGEX: CheckSuiteRun.cmake on p11suite with the filter,
# the token made to misbehave so by the shim (none: not at all), exits with STATUS (0 or
# 1) and its output matches REGEX, within 2 minutes, leaving no process (each carries the
# run's mark CHECK_RUN_TEST).
judged() {
  local want="$1" misbehaviour="$2" filter="$3" regex="$4" status=0 left
  CHECK_RUN_TEST="$$-$misbehaviour" timeout 120 cmake -DP11SUITE="$p11suite" "-DARGS=--gtest_filter=$filter" \
    -DPIN_FROM_ENV=ON -DDATA_FILE=data.bin -DEXPECTED_FAILURES="$expected_failures" \
    "-DLAUNCHER=env|LD_PRELOAD=$shim|ZORVEL_TEST_TOKEN_SHIM=$misbehaviour" -P "$check_run" >out 2>&1 || status=$?
  [ "$status" -eq 0 ] || status=1
  if [ "$status" != "$want" ] || ! grep -qE -- "$regex" out; then
    tail -n 20 out
    fail "$misbehaviour, $filter: exit status $status, expected $want and a line matching \"$regex\""
  fi
  left="$(grep -lzx "CHECK_RUN_TEST=$$-$misbehaviour" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3)" || true
  [ -z "$left" ] || { kill -KILL $left; fail "$misbehaviour, $filter: processes of the run are left"; }
  echo "$misbehaviour, $filter: $(grep -E -- "$regex" out | head -n 1)"
}

symmetric='libC_GTest_AES.*:libC_GTest_DES3.*'
judged 0 none "$symmetric" '^p11suite: 41 passed, 0 failed, exit status 0$'
judged 1 finalize-error "$symmetric" '^  libC_GTest_DES3: SetUpTestSuite or TearDownTestSuite failed$'
judged 1 finalize-exit "$symmetric" '^  p11suite ended \(exit status 0\) before the end of iteration 1 of 1$'
judged 1 forged-pass 'libC_GTest_P11.GenerateRandom' \
  "^  libC_GTest_P11.GenerateRandom: p11suite's output shows it passed, googletest's report failed$"
judged 0 stray-process "$symmetric" '^processes that the token library left running were ended: [0-9]+$'
judged 1 none 'NoSuchCase.*' '^  p11suite ran no test$'
echo "check_run_test: each run judged as expected"
