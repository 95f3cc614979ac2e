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
# The four trees build side by side, then the tests of the first three run side by side,
# each tree with as many jobs as the machine has cores, so that every core stays busy.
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
here="$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")"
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

# Runs one step (build or run_tests) in each of the given trees, given the tree's kind and
# its job count, and waits for all; says when each starts and ends, and the status of each
# goes to $tree/<step>.status. Every tree at once with a job per core, or within
# ZORVEL_JOBS. Each runs watched (run-processes.sh), so that a tree's end is seen whatever
# the moment.
in_trees() {
  local step="$1" kind at_once=$(($# - 1)) jobs running=()
  shift
  jobs="$(nproc)"
  if [ -n "$budget" ]; then
    [ "$budget" -ge "$at_once" ] || at_once="$budget"
    jobs=$((budget / at_once))
  fi
  for kind in "$@"; do
    [ "${#running[@]}" -lt "$at_once" ] || await_tree "$step"
    mkdir -p "${tree[$kind]}"
    echo "=== $kind: ${words[$step]} started (${tree[$kind]#"$root"/}/${logs[$step]})"
    printf -v "started_$kind" %s "$SECONDS"
    run_report "$kind" "$step" "$kind" "$jobs" &
    run_await_start "$kind"
    running+=("$kind")
  done
  while [ "${#running[@]}" -gt 0 ]; do await_tree "$step"; done
}
# The end of one of in_trees' running trees.
await_tree() {
  local status kept=() kind started
  run_await "${running[@]}"
  status="run_status_$run_ended" started="started_$run_ended"
  echo "${!status}" >"${tree[$run_ended]}/$1.status"
  echo "=== $run_ended: ${words[$1]} ended in $((SECONDS - ${!started})) s: $("$1"_outcome "$run_ended" "${!status}")"
  for kind in "${running[@]}"; do [ "$kind" = "$run_ended" ] || kept+=("$kind"); done
  running=("${kept[@]}")
}
succeeded() { [ "$(cat "${tree[$1]}/$2.status" 2>/dev/null)" = 0 ]; }

# The steps: what each writes to its tree's log, a progress line at each further tenth of
# it (show_progress), and its outcome in words. Their standard error goes to the log too,
# the shell's words on a job that a stop ended among it.
declare -A words=([build]="build" [run_tests]="tests") logs=([build]=build.log [run_tests]=ctest.log)
build() {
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
run_step_name="the builds"
in_trees build "${kinds[@]}"
status=0
for kind in "${kinds[@]}"; do
  if ! succeeded "$kind" build; then
    tail -n 60 "${tree[$kind]}/build.log"
    echo "=== $kind: build failed"
    status=1
  fi
done
echo "=== built in $((SECONDS - start)) s"
[ $status -eq 0 ] || { echo; echo "total: 0 passed, 0 failed (a build failed)"; exit 1; }

echo "=== test: ${tested[*]}"
run_step_name="the tests"
in_trees run_tests "${tested[@]}"
run_step_name="the summary"
passed=0 failed=0 skipped=0 found=0
for kind in "${tested[@]}"; do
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
echo "total: $passed passed, $failed failed, $skipped skipped, in $((SECONDS - start)) s"
exit $status
}
