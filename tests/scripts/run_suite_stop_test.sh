#!/usr/bin/env bash
# scripts/run-suite.sh stopped, disturbed and crowded, in a copy of the project's layout
# where the dependency install and the build are stubs: a signal at every moment of a run
# (a sweep of moments, each signal to the script and to its process group, SIGKILL too;
# and before each command of the script's start), the reader of p11suite's output or of
# googletest's reports killed, a full disk under the tokens, two runs at once, and
# fail-fast on a loaded machine. A run never hangs, never leaves a process, and never
# passes a failure.
#   run_suite_stop_test.sh SOURCE_DIR P11SUITE SHIM
# Runs in a scratch directory, in the folder stops/ made afresh.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/run_suite_root.sh"
src="$1" suite="$2" shim="$3"
rm -rf stops && mkdir stops && cd stops
root="$PWD/root"
run_suite_root "$root" "$src" "$suite"
set -m # the runs in the background take SIGINT, in process groups of their own

# A run of the RSA case for ever, fail-fast: the stop can only come from the signal.
endless=(--gtest_fail_fast --gtest_filter='libC_GTest_RSA.*' --gtest_repeat=-1)

# stopped TARGET SIGNAL SECONDS: a run stopped by SIGNAL after SECONDS, sent to the script
# (TARGET script) or to its process group (group, as a closed terminal or Ctrl-C does): it
# ends, with 128 + the signal's number, saying so unless it had not printed anything yet
# (stopped while bash started it), and leaves nothing.
stopped() {
  local target="$1" signal="$2" seconds="$3" mark="$1-$2-$3" pid number
  RUN_SUITE_TEST="$mark" "$run_suite" "${endless[@]}" >"$mark.log" 2>&1 &
  pid=$!
  started "$pid" run-suite.sh
  sleep "$seconds"
  if [ "$target" = group ]; then kill -"$signal" -- -"$pid"; else kill -"$signal" "$pid"; fi
  number="$(kill -l "$signal")"
  run_resend="$signal" run_ends_clean "$mark" "$pid" "$((128 + number))"
  [ -z "$bash_fault" ] || return 0
  [ "$signal" = KILL ] || [ ! -s "$mark.log" ] || grep -q "^run-suite.sh: stopped by SIG$signal during " "$mark.log" ||
    { tail -n 5 "$mark.log"; fail "$mark: the stop is not said"; }
}
moments=(0 0.01 0.02 0.03 0.05 0.07 0.1 0.13 0.16 0.2 0.25 0.3 0.4 0.6)
for seconds in "${moments[@]}"; do
  for signal in TERM HUP INT KILL; do retried_on_bash_fault stopped script "$signal" "$seconds"; done
  for signal in HUP INT; do retried_on_bash_fault stopped group "$signal" "$seconds"; done
done 2> >(grep -v "$kill_notices" >&2)
echo "stops: ${#moments[@]} moments from 0 to ${moments[-1]} s, 6 signals or targets each: each run ended, nothing left"

# A stop at each command of the script's start in turn, up to its first step: bash runs
# BASH_ENV's DEBUG trap before each command of the script (its libraries' too), which sends
# SIGHUP before the Nth. Each run ends with 129, says so once it has set its traps, and
# leaves nothing: no process, and no scratch folder of the run.
cat >stop-at-command.sh <<'TRAP'
unset BASH_ENV
if [[ $0 == */run-suite.sh ]]; then
  set -o functrace
  commands=0
  trap '[ "$BASHPID" != $$ ] || ((++commands != STOP_AT)) || kill -HUP $$' DEBUG
fi
TRAP
# stopped_at_command N: the run stopped before the Nth command.
stopped_at_command() {
  mark="start-$1"
  BASH_ENV="$PWD/stop-at-command.sh" STOP_AT="$1" RUN_SUITE_TEST="$mark" "$run_suite" "${endless[@]}" \
    >"$mark.log" 2>&1 &
  run_ends_clean "$mark" $! 129
  [ -z "$bash_fault" ] || { rm -rf "$root"/build/suite-token/run-*; return 0; }
  ! ls -d "$root"/build/suite-token/run-* 2>/dev/null || fail "$mark: the run's scratch folder is left"
  [ ! -s "$mark.log" ] || grep -q "^run-suite.sh: stopped by SIGHUP during " "$mark.log" ||
    { cat "$mark.log"; fail "$mark: the stop is not said"; }
}
rm -rf "$root"/build/suite-token/run-*
for ((command = 1; command <= 500; command++)); do
  retried_on_bash_fault stopped_at_command "$command"
  ! grep -q "^run-suite.sh: stopped by SIGHUP during the install" "start-$command.log" || break
done 2> >(grep -v "$kill_notices" >&2)
[ "$command" -le 500 ] || fail "start: no stop came during the first step"
echo "stops at each of the $command commands of the start: each run ended, nothing left"

# bash reads a script as it runs it, a command at a time: a stop whose trap ran while bash
# read a command failed in the parser ("interrupt trap: line 2: unexpected EOF while looking
# for matching `)'", exit status 2; a run in some hundreds stopped in its first 40 ms). The
# scripts that take stops are read whole before they run: a copy of each, emptied by its
# first step (the install of what is missing), runs to its end.
run_suite_root "$PWD/whole" "$src" "$suite"
run_suite="$root/scripts/run-suite.sh"
printf '#!/bin/sh\n: >"$EMPTIED"\n' >whole/scripts/install-deps.sh
# read_whole SCRIPT LAST_LINE ARG...: a copy of SCRIPT, emptied as it runs, ends with a last
# line that matches LAST_LINE.
read_whole() {
  local script="$1" last="$2" status=0
  shift 2
  cp --remove-destination "$src/scripts/$script" whole/scripts/
  EMPTIED="$PWD/whole/scripts/$script" "whole/scripts/$script" "$@" >"whole-$script.log" 2>&1 || status=$?
  tail -n 1 "whole-$script.log" | grep -qE "$last" ||
    { tail -n 5 "whole-$script.log"; fail "$script, emptied as it ran: exit status $status, not to its end"; }
}
read_whole run-suite.sh '^4 passed, 0 expected failures, 0 unexpected$' "--gtest_filter=NOT_Initialized.C_Fin*"
read_whole test-all.sh '^total: ' -R no-such-test
echo "each script that takes stops, emptied by its first step, ran to its end"

# Stopped while a process that the token library started runs (the misbehaving token
# shim): one without the run's mark that ignores SIGTERM and holds p11suite's output, one
# in a session of its own; the script stopped by a signal, killed, or its process group
# killed. The library's process ends with the run.
# stopped_beside MISBEHAVIOUR TARGET SIGNAL
stopped_beside() {
  local misbehaviour="$1" target="$2" signal="$3" mark="beside-$1-$2-$3" pid i
  LD_PRELOAD="$shim" ZORVEL_TEST_TOKEN_SHIM="$misbehaviour" RUN_SUITE_TEST="$mark" "$run_suite" "${endless[@]}" \
    >"$mark.log" 2>&1 &
  pid=$!
  logged 30 "$mark.log" '^\[ RUN' || true
  if [ "$target" = group ]; then kill -"$signal" -- -"$pid"; else kill -"$signal" "$pid"; fi
  run_resend="$signal" run_ends_clean "$mark" "$pid" "$((128 + $(kill -l "$signal")))"
  [ -z "$bash_fault" ] || { kill -KILL $(holding "$mark.log") 2>/dev/null || true; return 0; }
  for ((i = 0; i < 50; i++)); do [ -n "$(holding "$mark.log")" ] || break; sleep 0.1; done
  [ -z "$(holding "$mark.log")" ] || { kill -KILL $(holding "$mark.log"); fail "$mark: the library's process is left"; }
}
{
  for signal in TERM HUP KILL; do retried_on_bash_fault stopped_beside stray-process-ignoring-sigterm script "$signal"; done
  retried_on_bash_fault stopped_beside stray-process-in-own-session group KILL
} 2> >(grep -v "$kill_notices" >&2)
echo "stopped beside a process the token library started: it ended with the run"

# The reader of p11suite's output, or of googletest's reports, killed: the run ends, in
# words.
while read -r program words; do
  mark="reader-$program"
  RUN_SUITE_TEST="$mark" "$run_suite" "${endless[@]}" >"$mark.log" 2>&1 &
  pid=$!
  logged 30 "$mark.log" '^\[ RUN' || true
  # This run's reader: a test beside this one may run readers of its own.
  reader="$(for candidate in $(marked "$mark"); do
    grep -qa "$program" "/proc/$candidate/cmdline" 2>/dev/null && echo "$candidate"; done)" || true
  [ -n "$reader" ] && kill -KILL $reader || fail "$mark: no reader found"
  run_ends_clean "$mark" "$pid" 1
  grep -qx "run-suite.sh: the reader of $words ended (exit status 137) before p11suite; p11suite is ended" "$mark.log" ||
    fail "$mark: not said"
  echo "the reader of $words killed: the run ended in words, nothing left"
done <<'READERS'
suite-output.awk p11suite's output
suite-report.awk googletest's reports
READERS

# Two runs at once: the second waits for the first, and each counts its own tests.
RUN_SUITE_TEST=run-suite-first ZORVEL_P11_FAULTS=corrupt-signature "$run_suite" --gtest_filter='libC_GTest_RSA.*' >first.log 2>&1 &
first=$!
logged 30 first.log '^\[ RUN' || true
RUN_SUITE_TEST=run-suite-second "$run_suite" --gtest_filter='NOT_Initialized.*' >second.log 2>&1 &
second=$!
run_ends_clean run-suite-first "$first" 1
run_ends_clean run-suite-second "$second" 0
[ "$(tail -n 1 first.log)" = "29 passed, 1 expected failures, 35 unexpected" ] &&
  [ "$(tail -n 1 second.log)" = "67 passed, 0 expected failures, 0 unexpected" ] &&
  grep -qxF "run-suite.sh: another run uses $root/build/suite-token (run-suite.sh, pid $first); waiting for it to end" \
    second.log || fail "two runs: \"$(tail -n 1 first.log)\", \"$(tail -n 1 second.log)\""
echo "two runs at once: the second waited; each counted its own"

# fail-fast beside 16 busy loops: the stop is at the first unexpected result, and the
# count is every result that ended. Where every test is skipped at once, p11suite runs on
# by no more than the pipe to the reader holds (page_of_results).
set +m # no word on each busy loop's end
busy=()
for ((i = 0; i < 16; i++)); do
  (while :; do :; done) &
  busy+=($!)
done
status=0
ZORVEL_P11_FAULTS=corrupt-signature "$run_suite" --gtest_fail_fast --gtest_filter='libC_GTest_RSA.*' >loaded.log 2>&1 ||
  status=$?
ZORVEL_P11_FAULTS=bogus "$run_suite" --gtest_fail_fast --gtest_repeat=50 >loaded-skips.log 2>&1 || true
kill "${busy[@]}"
wait "${busy[@]}" 2>/dev/null || true
[ "$status" = 1 ] && grep -q 'stopped at the first result that is not expected, libC_GTest_RSA.SignPKCS_MinSize failed$' loaded.log ||
  fail "loaded: exit status $status, $(tail -n 1 loaded.log)"
results_counted loaded.log
echo "fail-fast beside 16 busy loops: $(tail -n 1 loaded.log)"
skips="$(skipped_results loaded-skips.log)"
[ "$skips" -le "$page_of_results" ] && grep -q 'stopped at the first result that is not expected' loaded-skips.log ||
  fail "loaded, every test skipped: $skips results after the stop, $(tail -n 1 loaded-skips.log)"
echo "fail-fast beside 16 busy loops, every test skipped: $skips results after the stop"

# A full disk under the tokens (a small file system of the test's own, in a mount
# namespace of its own: root only), filled before the run, and once p11suite has started its
# tests (the run has files still to write then; a time would not say so: on a fast machine
# the suite's writes may be done within a second, and the run rightly passes): the run ends
# with a failure in words.
if [ "$(id -u)" = 0 ] && unshare --mount true 2>/dev/null; then
  cat >full-disk.sh <<'SCRIPT'
# full-disk.sh RUN_SUITE LOG WHEN: run-suite.sh on a full disk, filled before the run (WHEN
# before) or once LOG shows p11suite's first test (WHEN tests).
folder="$(dirname "$1")/../build/suite-token"
mkdir -p "$folder" && mount -t tmpfs -o size=4m tmpfs "$folder" || exit 99
fill() { head -c 8m /dev/zero >"$folder/fill" 2>/dev/null || true; }
[ "$3" != before ] || fill
"$1" >"$2" 2>&1 &
pid=$!
if [ "$3" = tests ]; then
  until grep -q '^\[ RUN' "$2" 2>/dev/null || ! kill -0 "$pid" 2>/dev/null; do sleep 0.01; done
  fill
fi
wait "$pid"
SCRIPT
  for when in before tests; do
    words="before the run"
    [ "$when" = before ] || words="once the tests run"
    status=0
    timeout 120 unshare --mount --propagation private bash full-disk.sh "$run_suite" "full-$when.log" "$when" ||
      status=$?
    # The words: what could not be written, or the tests that failed for it.
    [ "$status" = 1 ] && grep -q 'No space left on device\|^  unexpected: ' "full-$when.log" ||
      { tail -n 5 "full-$when.log"; fail "full disk $words: exit status $status"; }
    echo "full disk $words: $(grep 'No space left on device\|^  unexpected: ' "full-$when.log" | head -n 1)"
  done
else
  echo "full disk: not tried (needs root and a mount namespace)"
fi

# After all that, a run works.
RUN_SUITE_TEST=after "$run_suite" --gtest_filter='NOT_Initialized.C_Fin*' >after.log 2>&1 &
run_ends_clean after $! 0
echo "run_suite_stop_test: every run ended as expected"
