#!/usr/bin/env bash
# scripts/test-all.sh stopped by a signal during its builds, while a tree's tests run beside
# the release tree's build, and during its tests, in a copy of the project's layout whose
# build.sh takes a second (the release tree's four) and leaves a tree with one test of
# half a minute: the script ends, with 128 + the signal's number, says during which step
# (SIGKILL: says nothing) and nothing of the shell's on the jobs it ended ("Terminated"),
# and no process of its run is left: no build, ctest or test. Stopped once tests run, it
# has said how far each tree's build went. A second run waits for the first.
#   test_all_stop_test.sh SOURCE_DIR
# Runs in a scratch directory, in the folder test-all-stops/ made afresh.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/run_suite_root.sh"
src="$1"
rm -rf test-all-stops && mkdir test-all-stops && cd test-all-stops
stub_root "$PWD/root" "$src" test-all.sh
cat >root/scripts/build.sh <<'STUB'
#!/bin/sh
# A build of a second (release: four), then a tree with one test of half a minute; a tree
# whose ctest breaks where ROOT/<kind>.broken is, whose build fails where ROOT/<kind>.unbuilt
# is.
root="$(cd "$(dirname "$0")/.." && pwd)"
case "$1" in none) tree="$root/build" ;; *) tree="$root/build-$1" ;; esac
echo "[1/2] Building x"
[ ! -e "$root/$1.unbuilt" ] || exit 1
if [ "$1" = release ]; then sleep 4; else sleep 1; fi
echo "[2/2] Linking x"
test="add_test(slow /bin/sleep 30)"
[ ! -e "$root/$1.broken" ] || test="add_test("
mkdir -p "$tree" && printf '%s\n' "$test" >"$tree/CTestTestfile.cmake"
STUB
chmod +x root/scripts/build.sh
set -m # the runs in the background take SIGINT

# stopped SIGNAL STEP: a run stopped by SIGNAL during STEP ("the builds", "the builds and
# tests", "the tests"), as soon as the run says that STEP has begun (a stop at a time
# after its start missed the step on a loaded machine).
declare -A begun=(["the builds"]='^=== release: build started' ["the builds and tests"]='^=== none: tests started'
                  ["the tests"]='^=== release: build ended')
stopped() {
  local signal="$1" step="$2" mark="test-all-$1-${2// /-}" pid
  rm -rf root/build*
  RUN_SUITE_TEST="$mark" root/scripts/test-all.sh >"$mark.log" 2>&1 &
  pid=$!
  started "$pid" test-all.sh
  logged 30 "$mark.log" "${begun[$step]}" || { cat "$mark.log"; fail "$mark: $step did not begin"; }
  kill -"$signal" "$pid"
  run_resend="$signal" run_ends_clean "$mark" "$pid" "$((128 + $(kill -l "$signal")))"
  [ -z "$bash_fault" ] || return 0
  [ "$signal" = KILL ] || grep -q "^test-all.sh: stopped by SIG$signal during $step; " "$mark.log" ||
    { cat "$mark.log"; fail "$mark: the stop during $step is not said"; }
  ! grep -qv '^\(===\|test-all.sh: stopped\) ' "$mark.log" || { cat "$mark.log"; fail "$mark: lines of the shell's"; }
  [ "$step" = "the builds" ] || grep -q '^=== none: build 100% \[2/2\]$' "$mark.log" ||
    { cat "$mark.log"; fail "$mark: the build's progress is not said"; }
  echo "$mark: ended during $step, nothing left"
}
for signal in TERM INT HUP KILL; do
  for step in "the builds" "the builds and tests" "the tests"; do retried_on_bash_fault stopped "$signal" "$step"; done
done 2> >(grep -v "$kill_notices" >&2)
# A second run waits for the first, and goes on once the first has ended.
RUN_SUITE_TEST=test-all-first root/scripts/test-all.sh >first.log 2>&1 &
first=$!
logged 10 first.log '^=== build' || fail "first: did not start"
RUN_SUITE_TEST=test-all-second root/scripts/test-all.sh >second.log 2>&1 &
second=$!
logged 10 second.log '^test-all.sh: another run of test-all.sh uses the trees; waiting for it to end$' &&
  ! grep -q '^=== build' second.log || fail "second: did not wait"
kill -TERM "$first"
run_ends_clean test-all-first "$first" 143
logged 10 second.log '^=== build' || fail "second: did not go on after the first"
kill -TERM "$second"
run_ends_clean test-all-second "$second" 143
echo "two runs: the second waited for the first"

# What it makes of ctest runs that list the tests, or that break: a list passes, a tree
# whose ctest gave no result fails.
status=0
root/scripts/test-all.sh -N >list.log 2>&1 || status=$?
[ "$status" = 0 ] && grep -q 'Test *#1: slow' list.log && grep -qx 'total: 0 passed, 0 failed, 0 skipped, in [0-9]* s' list.log ||
  { cat list.log; fail "-N: exit status $status"; }
touch root/asan.broken
status=0
root/scripts/test-all.sh -R nothing >broken.log 2>&1 || status=$?
[ "$status" = 1 ] && grep -q '^total: 0 passed, 1 failed, ' broken.log || { cat broken.log; fail "broken ctest: exit status $status"; }
rm root/asan.broken && touch root/asan.unbuilt
status=0
root/scripts/test-all.sh -R nothing >unbuilt.log 2>&1 || status=$?
[ "$status" = 1 ] && grep -q '^=== asan: build failed$' unbuilt.log &&
  grep -qx 'total: 0 passed, 1 failed, 0 skipped, in [0-9]* s (a build failed: asan)' unbuilt.log ||
  { cat unbuilt.log; fail "failed build: exit status $status"; }
echo "a list of the tests passes; a ctest that gives no result, or a build that fails, fails the run"
echo "test_all_stop_test: every stop ended the run"
