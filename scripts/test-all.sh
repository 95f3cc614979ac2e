#!/usr/bin/env bash
# Installs what is missing, builds every tree and runs every test:
#   build/        all tests, plus the valgrind runs
#   build-asan/   AddressSanitizer + UBSan, every test that does not need the stand-in's
#                 backend in a namespace of its own (the stand-in loads it into the
#                 application's there)
#   build-ubsan/  UBSan, the tests against the stand-in token (label "standin"), the
#                 stand-in in its namespace
#   build-release/ a Release build (-O3) of everything, built only, for the warnings that
#                 only optimisation at that level finds
# The four trees build side by side, and each of the first three runs its tests as soon
# as its own build has ended, beside the builds that go on; each tree with as many jobs as
# the machine has cores, so that every core stays busy. A failed build fails the run, and
# no tests start once a build has failed.
# ZORVEL_JOBS=N bounds that: at most N compile or test jobs at once over all trees (N
# trees at a time when N is below their number, N shared among them otherwise).
# It says when each tree's build and tests start and end, and how far they are at each
# tenth; a tree's compiler warnings are counted at its end, and with ZORVEL_WERROR=1 (as CI
# runs it) they are errors that fail the run (build.sh).
# The options go to ctest in every tree, for example -R REGEX, -E REGEX, -L LABEL, -V or
# -j N (tests at once in each tree); a run in which no tree finds a test fails.
# Stopped by a signal (SIGINT, SIGHUP, SIGTERM, and even SIGKILL), at any step, the script
# ends the builds, the ctest runs and every test they started. A second run in the same
# clone waits for the first to end.
set -uo pipefail
# bash reads a script as it runs it, a command at a time; a stop's trap that runs while it
# reads one (a signal in the script's first moments) finds its parser in the middle of that
# command, and fails. The script is one block, read whole before anything runs.
{
# This script's folder, also where it is started through a symbolic link to it.
self="${BASH_SOURCE[0]}"
[ ! -L "$self" ] || self="$(readlink -f "$self")"
here="$(cd "$(dirname "$self")" && pwd -P)"
root="$(cd "$here/.." && pwd)"

. "$here/lib/locale.sh"
. "$here/lib/usage.sh"
. "$here/lib/run-processes.sh"
script_usage="usage: test-all.sh [ctest option...]   (given to ctest in every tree, e.g. -R REGEX, -E REGEX, -L LABEL, -V)"

# ctest passes over an option it does not know, and one that lacks its value, and runs
# every test: the options are checked here, before anything is built. These are ctest's
# (ctest --help) for choosing and running tests, by whether they take a value.
valued=" -R --tests-regex -E --exclude-regex -L --label-regex -LE --label-exclude -FA --fixture-exclude-any
  -FS --fixture-exclude-setup -FC --fixture-exclude-cleanup -I --tests-information -C --build-config
  -j --parallel -O --output-log --output-junit --repeat --repeat-until-fail --timeout --stop-time
  --test-load --max-width --resource-spec-file --test-output-size-passed --test-output-size-failed
  --test-output-truncation "
flags=" -V --verbose -VV --extra-verbose --debug -Q --quiet --progress --output-on-failure --stop-on-failure
  -N --show-only -U --union -F --rerun-failed --schedule-random --no-label-summary --no-subproject-summary
  --print-labels "
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  arg="${args[i]}"
  is_help "$arg" && answer_help
  [ -n "$arg" ] || refuse "an empty argument"
  case "$valued" in
    *[[:space:]]"$arg"[[:space:]]*) [ $((i + 1)) -lt ${#args[@]} ] || refuse "$arg needs a value"; i=$((i + 1)); continue ;;
  esac
  case "$flags" in *[[:space:]]"$arg"[[:space:]]*) continue ;; esac
  case "$arg" in -j[0-9]* | --show-only=* | --no-tests=error | --no-tests=ignore) continue ;; esac
  refuse "\"$arg\" is no ctest option for choosing or running tests"
done

budget="${ZORVEL_JOBS:-}"
[[ "$budget" =~ ^([1-9][0-9]*)?$ ]] || refuse "ZORVEL_JOBS must be a number above 0, not \"$budget\""
[[ "${ZORVEL_WERROR:-0}" =~ ^[01]$ ]] ||
  refuse "ZORVEL_WERROR must be 1 (warnings are errors) or 0, not \"$ZORVEL_WERROR\""

# One run at a time: two would provision the same tests' tokens under each other. A second
# waits; the lock is held through a file that the run's guard keeps open until every
# process of the run has ended, and that nothing the run starts inherits.
mkdir -p "$root/build"
exec {lock}>>"$root/build/.test-all.lock"
run_processes_begin
if ! flock -n "$lock"; then
  echo "test-all.sh: another run of test-all.sh uses the trees; waiting for it to end" >&2
  run_step "the wait for the other run" flock "$lock" || exit 1
fi
exec {lock}>&-
run_step "the install of what is missing" "$here/install-deps.sh" ||
  { status=$?; echo "test-all.sh: $run_step_name failed (exit status $status)" >&2; exit 1; }
run_events_open

kinds=(none asan ubsan release)
tested=(none asan ubsan)
declare -A tree=([none]="$root/build" [asan]="$root/build-asan" [ubsan]="$root/build-ubsan"
                 [release]="$root/build-release")
extra=("$@")

# Runs each tree's build and, in a tree of $tested, its tests as soon as that build has
# ended (a tree's tests need no other tree's build: they run beside the builds that go on,
# which keeps every core busy to the end), and waits for all; says when each step starts
# and ends, and the status of each goes to $tree/<step>.status. Every tree at once with a
# job per core, or within ZORVEL_JOBS. Once a build has failed, no tree's tests start
# (those that run go on to their end). Each step runs watched (run-processes.sh), so that
# its end is seen whatever the moment.
in_trees() {
  local kind at_once=${#kinds[@]} queue=() running=()
  step_jobs="$(nproc)"
  if [ -n "$budget" ]; then
    [ "$budget" -ge "$at_once" ] || at_once="$budget"
    step_jobs=$((budget / at_once))
  fi
  for kind in "${kinds[@]}"; do queue+=("build $kind"); done
  builds_left=${#kinds[@]} failed_builds=""
  while [ "${#queue[@]}" -gt 0 ] || [ "${#running[@]}" -gt 0 ]; do
    if [ "${#queue[@]}" -gt 0 ] && [ "${#running[@]}" -lt "$at_once" ]; then
      start_step ${queue[0]}
      queue=("${queue[@]:1}")
    else
      await_step
    fi
  done
}
# start_step STEP KIND: one of in_trees' steps.
start_step() {
  mkdir -p "${tree[$2]}"
  step_of[$2]="$1"
  running+=("$2")
  name_run_step # before the step is said to start: a stop then names it
  echo "=== $2: ${words[$1]} started (${tree[$2]#"$root"/}/${logs[$1]})"
  printf -v "started_$2" %s "$SECONDS"
  run_report "$2" "$1" "$2" "$step_jobs" &
  run_await_start "$2"
}
# The end of one of in_trees' running steps; a tree's tests are next once its build has
# ended, before any tree that has not started.
await_step() {
  local status kept=() kind started step
  run_await "${running[@]}"
  step="${step_of[$run_ended]}" status="run_status_$run_ended" started="started_$run_ended"
  for kind in "${running[@]}"; do [ "$kind" = "$run_ended" ] || kept+=("$kind"); done
  running=("${kept[@]}")
  name_run_step # before the step is said to end: a stop then names what still runs
  echo "${!status}" >"${tree[$run_ended]}/$step.status"
  echo "=== $run_ended: ${words[$step]} ended in $((SECONDS - ${!started})) s: $("$step"_outcome "$run_ended" "${!status}")"
  if [ "$step" = run_tests ]; then
    ran_tests+="$run_ended "
  else
    builds_left=$((builds_left - 1))
    if [ "${!status}" != 0 ]; then
      failed_builds+="${failed_builds:+ }$run_ended"
      kept=()
      for kind in "${queue[@]}"; do [ "${kind%% *}" = build ] && kept+=("$kind"); done
      queue=("${kept[@]}")
    elif [[ " ${tested[*]} " == *" $run_ended "* ]] && [ -z "$failed_builds" ]; then
      queue=("run_tests $run_ended" "${queue[@]}")
    fi
    [ "$builds_left" -gt 0 ] || builds_ended
  fi
  name_run_step
}
# All builds have ended: the failed ones are shown.
builds_ended() {
  local kind
  for kind in $failed_builds; do
    tail -n 60 "${tree[$kind]}/build.log"
    echo "=== $kind: build failed"
  done
  echo "=== built in $((SECONDS - start)) s"
}
# The step that a stop names: the builds, the tests, or both while both run.
name_run_step() {
  local kind builds=0 tests=0
  for kind in "${running[@]}"; do
    if [ "${step_of[$kind]}" = build ]; then builds=1; else tests=1; fi
  done
  case "$builds$tests" in
    10) run_step_name="the builds" ;;
    11) run_step_name="the builds and tests" ;;
    *) run_step_name="the tests" ;;
  esac
}
declare -A step_of
ran_tests=" "
succeeded() { [ "$(cat "${tree[$1]}/$2.status" 2>/dev/null)" = 0 ]; }

# The steps: what each writes to its tree's log, a progress line at each further tenth of
# it (show_progress), and its outcome in words. Their standard error goes to the log too,
# the shell's words on a job that a stop ended among it.
declare -A words=([build]="build" [run_tests]="tests") logs=([build]=build.log [run_tests]=ctest.log)
# The ASan tree's build is the longest by far, and its tests wait for it: the UBSan tree's
# build, about half as long, yields to it (nice 5), and the release tree's, which no test
# waits for, yields to every other (nice 10); they take the cores that the others leave.
declare -A niceness=([ubsan]=5 [release]=10)
build() {
  [ -z "${niceness[$1]-}" ] || renice -n "${niceness[$1]}" -p "$BASHPID" >/dev/null
  { "$here/build.sh" "$1" -j"$2" 2>&1 | tee "${tree[$1]}/build.log" | show_progress "$1"; } 2>>"${tree[$1]}/build.log"
}
build_outcome() {
  local warnings
  if [ "$2" != 0 ]; then
    echo "failed (exit status $2)"
    return
  fi
  warnings="$(grep -c 'warning: ' "${tree[$1]}/build.log")" || true
  case "$warnings" in
    0) echo "built" ;;
    1) echo "built, with 1 compiler warning" ;;
    *) echo "built, with $warnings compiler warnings" ;;
  esac
}
run_tests() {
  { (cd "${tree[$1]}" && ctest --output-on-failure -j"$2" "${extra[@]}") 2>&1 | tee "${tree[$1]}/ctest.log" |
    show_progress "$1"; } 2>>"${tree[$1]}/ctest.log"
}
run_tests_outcome() {
  local line
  line="$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "${tree[$1]}/ctest.log" | tail -n 1)"
  echo "${line:-no count from ctest}, exit status $2"
}
# A line when a tree's configure starts and at each further tenth of its build or tests
# (tree-progress.awk), each as the line it reports comes.
show_progress() { mawk -W interactive -f "$here/lib/tree-progress.awk" -v kind="$1"; }

start=$SECONDS
echo "=== build: ${kinds[*]}"
echo "=== test: ${tested[*]}, each tree once its build has ended"
run_step_name="the builds"
in_trees
run_step_name="the summary"
status=0
[ -z "$failed_builds" ] || status=1
# A failed build counts as a failure of its own: the tests it would have run did not pass.
passed=0 failed=$(wc -w <<<"$failed_builds") skipped=0 found=0
for kind in "${tested[@]}"; do
  [[ $ran_tests == *" $kind "* ]] || continue # a build failed before this tree's tests
  log="${tree[$kind]}/ctest.log"
  echo "=== $kind: test"
  cat "$log"
  succeeded "$kind" run_tests || status=1
  line="$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)"
  if [ -n "$line" ]; then
    total="$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")"
    bad="$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$line")"
    skips="$(grep -cE '^[[:space:]]*[0-9]+ - .*\(Skipped\)$' "$log")"
    passed=$((passed + total - bad - skips)); failed=$((failed + bad)); skipped=$((skipped + skips))
    found=1
  elif grep -qE '^Total Tests: [0-9]+$' "$log"; then
    found=1 # the list of the tests (-N): none ran
  elif ! grep -q '^No tests were found' "$log"; then
    failed=$((failed + 1)) # ctest itself did not finish
    status=1
  fi # a filter (-R NAME) that matches no test of this tree counts nothing
done

echo
if [ "$found" = 0 ] && [ "$failed" = 0 ]; then
  echo "test-all.sh: no tree found a test to run${extra[*]:+ with: ${extra[*]}}"
  status=1
fi
echo "total: $passed passed, $failed failed, $skipped skipped, in $((SECONDS - start)) s${failed_builds:+ (a build failed: $failed_builds)}"
exit $status
}
