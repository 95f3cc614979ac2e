#!/usr/bin/env bash
# Runs p11suite against the stand-in token library on this machine, from a fresh clone:
# installs what is missing, builds the plain tree, provisions two fresh SoftHSM2 tokens in
# build/suite-token (two, so that the multi-slot test has two slots), writes a data file of
# 40000 bytes there, and runs p11suite with the tokens' user PIN and that file. Its last
# line is the verdict: the count of tests passed, of failures listed in
# suite/standin-expected-failures.txt and of anything else ("unexpected", each named above
# it), over every iteration of --gtest_repeat. It exits 0 only when p11suite ran a test,
# reached the end of every iteration, exited as its results say, and nothing else came: a
# failure outside the tests (a test case's set-up or tear-down) is unexpected too.
#
# The options go to p11suite: googletest's own (--gtest_...), and -p/--pin and
# -f/--datafile, which replace the PIN and the data file; any other word, and a --gtest_
# option that googletest does not know or whose value it would not take, is refused (exit
# status 2) before anything is run. So are googletest's shuffle (--gtest_shuffle, in a flag
# file too, or GTEST_SHUFFLE) and its sharding (GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX): the
# suite's tests depend on their order. For example
#
#   scripts/run-suite.sh --gtest_filter='NOT_Initialized.*'
#
# --help, -h and -? show this and googletest's options (those of build/suite/p11suite once
# it is built), and install, build and run nothing. A run that lists the tests
# (--gtest_list_tests) ends with p11suite's exit status. googletest's own report of each
# iteration (--gtest_output's) is read as it is written, and its results must agree with
# the output's, test by test; a report asked for with --gtest_output is written where
# googletest would write it, byte for byte as googletest writes it.
# --gtest_fail_fast stops p11suite at the first result that is not expected (googletest's
# own would stop at the first expected failure); the count is of every test that ended.
# A second run in the same clone waits for the first to end. Stopped by a signal (SIGINT,
# SIGHUP, SIGTERM, and even SIGKILL), at any step, the script ends the step's processes
# (the build's too) and every other process of the run.
#
# ZORVEL_TEST_TIMEOUT is the time limit of each step of p11suite's run, in seconds (default
# 300, 0 for none; any other value than a whole number is refused): p11suite's start, a
# test, a test case's set-up or tear-down that gives no result within it ends the run, and
# is named with the limit, unexpected. Output that waits for the caller to read it (a pager,
# a paused terminal) does not count against it.
#
# What the token library leaves running holds none of the caller's streams: p11suite's
# standard input is /dev/null, its output and errors reach the caller through pipes of the
# run's own. What holds those, or carries the run's mark, ends with the run, and is named.
#
# The tokens are made with the user PIN that the run logs in with: -p's, else
# ZORVEL_USER_PIN's, else 1234; a PIN that they cannot take (4 to 255 characters), or that
# p11suite would cut (over 256), is refused. Where the run's first failure is the token
# refusing the PIN, the line before the count says so. To run against another token
# library of the same name, put its directory on LD_LIBRARY_PATH.
set -euo pipefail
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
. "$here/lib/googletest-options.sh"
. "$here/lib/run-processes.sh"
. "$here/lib/suite-time-limit.sh"
script_usage="usage: run-suite.sh [-p PIN] [-f FILE] [--gtest_OPTION...]"
# Where the caller ignores SIGPIPE (and so everything it starts), the script's writers of
# its output get its default action back: a reader that leaves ends them as it ends any
# writer, where mawk would say "write failure (Broken pipe)".
pipe_default=()
[ -z "$(trap -p PIPE)" ] || pipe_default=(env --default-signal=PIPE)

# A closed standard stream would give its number to the next file opened: p11suite's
# output would land in the tokens.
for fd in 0 1 2; do [ -e "/proc/self/fd/$fd" ] || eval "exec $fd<>/dev/null"; done

# p11suite passes over what it does not know, and a login with a mistyped PIN option is
# a wrong-PIN try on a real token: the options are checked here. The PIN is the last one
# given, as p11suite takes it.
help=false
pin="${ZORVEL_USER_PIN:-1234}"
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  arg="${args[i]}"
  case "$arg" in
    --help | -h | '-?') help=true; break ;;
    --gtest_*) ;;
    -p | --pin | -f | --datafile)
      [[ "${args[i + 1]-}" != --gtest_* && $((i + 1)) -lt ${#args[@]} ]] || refuse "$arg needs a value"
      i=$((i + 1))
      [[ $arg != -p && $arg != --pin ]] || pin="${args[i]}" ;;
    --pin=*) pin="${arg#--pin=}" ;;
    -p?*) pin="${arg#-p}" ;;
    -f?* | --datafile=*) ;;
    *) refuse "\"$arg\" is no option of p11suite or googletest" ;;
  esac
done
suite="$root/build/suite/p11suite"

# A help installs and builds nothing: googletest's options come from p11suite where it is
# built (below, as p11suite runs), else it says where to find them.
if $help; then
  print_help
  echo
  if [ ! -x "$suite" ]; then
    echo "googletest's options (--gtest_filter=..., --gtest_repeat=..., --gtest_output=...): \"build/suite/p11suite --help\" lists them once the plain tree is built, as every run of run-suite.sh builds it"
    exit 0
  fi
else
  gtest_check_options "$@"
  time_limit_setting
  [ "$(gtest_effective shuffle "$@")" = 0 ] ||
    refuse "googletest's shuffle (--gtest_shuffle, a flag file's or GTEST_SHUFFLE) is on: the suite's tests depend on their order (a case's first tests make the keys its later ones use), and a shuffled run fails where a test comes before the one it needs"
  ! gtest_sharding ||
    refuse "googletest's sharding (GTEST_TOTAL_SHARDS=${GTEST_TOTAL_SHARDS-(unset)}, GTEST_SHARD_INDEX=${GTEST_SHARD_INDEX-(unset)}) is on: the suite's tests depend on their order (a case's first tests make the keys its later ones use), and a shard runs tests without the ones before them"
  pin_bytes="$(printf %s "$pin" | wc -c)"
  [ "$pin_bytes" -le 256 ] ||
    refuse "the PIN has $pin_bytes characters: p11suite holds 256, and would log in with the first 256 of them, a wrong-PIN try on a real token"
  [ "$pin_bytes" -ge 4 ] && [ "$pin_bytes" -le 255 ] ||
    refuse "the PIN has $pin_bytes characters: the stand-in's tokens (SoftHSM2), which are made with the PIN the run logs in with, take 4 to 255"
fi

# One run at a time uses the tokens, and a second one waits: the lock is held through a
# file that the run's guard keeps open until every process of the run has ended, and that
# nothing the run starts inherits (a process that the token library leaves running does not
# keep the next run waiting).
token_dir="$root/build/suite-token"
mkdir -p "$token_dir"
exec {lock}>>"$token_dir/run.lock"
# The run's own files, the pipe from p11suite among them: what holds one of them is the
# run's, and they go at its end.
run_dir="$token_dir/run-$$"
run_processes_begin "$run_dir"
# Whether the caller's standard output is a pipe whose reader has left (head, a pager quit
# early): poll's POLLERR on its end. The run then ends at once, as a writer whose reader
# left does: exit status 141 (SIGPIPE), and no words, since nothing failed.
output_reader_left() {
  [ -p /dev/stdout ] || [ -S /dev/stdout ] || return 1 # a terminal or a file has no reader to lose
  perl -MIO::Poll=POLLERR -e '$p = IO::Poll->new; $p->mask(\*STDOUT => POLLERR); $p->poll(0);
    exit(($p->events(\*STDOUT) & POLLERR) ? 0 : 1)'
}
# Sets report_fd to 1 or 2 where the report asked for goes to the same file as the script's
# standard output or error (a pipe, a terminal, a file that the output goes to as well),
# else to nothing. gtest_report first.
report_to_console() {
  report_fd=""
  if [ "$gtest_report_path" -ef /dev/stdout ]; then report_fd=1
  elif [ "$gtest_report_path" -ef /dev/stderr ]; then report_fd=2; fi
}
# step STEP CMD...: run_step, and on a failure the script ends, saying which step failed.
step() {
  local status=0
  run_step "$@" || status=$?
  [ "$status" -eq 0 ] && return 0
  ! output_reader_left || exit 141
  echo "run-suite.sh: $run_step_name failed (exit status $status)" >&2
  exit "$status"
}

# What p11suite left running ends now, and is named (PID...: processes to spare). The job
# that watched p11suite may not have ended yet, a moment after it said that p11suite had:
# it ends too, not named as the library's.
end_left_running() {
  local pid named=""
  run_looks=1 end_run_processes "$@"
  for pid in $run_ended_pids; do
    [ "$pid" = "${run_job_suite-}" ] || named+="${named:+ }$pid"
  done
  if [ -n "$named" ]; then
    echo "run-suite.sh: processes that the token library left running were ended: $named" >&2
  fi
}

# p11suite alone: its standard output and error go to files of the run's folder, shown once
# it has ended, and its standard input is /dev/null, so that what the token library leaves
# running keeps none of the caller's streams (and, holding those files, ends with the run).
suite_alone() {
  local status=0
  "${caller_locale[@]}" "$suite" "$@" </dev/null >"$run_dir/alone.out" 2>"$run_dir/alone.err" || status=$?
  end_left_running
  cat "$run_dir/alone.out" && cat "$run_dir/alone.err" >&2
  return "$status"
}

# googletest's help; p11suite's own options parser complains of --help, which it does not
# know.
if $help; then
  step "googletest's help" suite_alone --help 2>/dev/null {lock}>&-
  exit 0
fi

step "the install of what is missing" "$here/install-deps.sh" {lock}>&-
step "the build" "$here/build.sh" none {lock}>&-

if [ "$(gtest_effective list_tests "$@")" = 1 ]; then
  # A report of the list asked for where the output goes would be written over it:
  # googletest opens the report's path anew, and truncates the file that holds the output
  # so far. It goes to a file of the run's folder, and follows the list there.
  gtest_report "$suite" "$@"
  report_to_console
  list_report=()
  [ -z "$report_fd" ] || list_report=("--gtest_output=$gtest_report_format:$run_dir/list-report")
  status=0
  run_step "the list of the tests" suite_alone "$@" "${list_report[@]}" {lock}>&- || status=$?
  [ -z "$report_fd" ] || cat "$run_dir/list-report" >&"$report_fd" 2>/dev/null || true
  echo "p11suite exit status: $status"
  exit "$status"
fi

if ! flock -n "$lock"; then
  echo "run-suite.sh: another run uses $token_dir (run-suite.sh, pid $(cat "$token_dir/run.pid" 2>/dev/null || echo unknown)); waiting for it to end" >&2
  step "the wait for the other run" flock "$lock"
fi
exec {lock}>&-
echo "$$" >"$token_dir/run.pid" || { echo "run-suite.sh: cannot write in $token_dir" >&2; exit 1; }

step "the provisioning of the tokens" "$here/provision-token.sh" --dir "$token_dir" --tokens 2 --pin "$pin" >/dev/null
export SOFTHSM2_CONF="$token_dir/softhsm2.conf"

# Deterministic pseudo-random bytes, the same on every run.
data="$token_dir/data.bin"
write_data() {
  head -c 40000 /dev/zero |
    openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f -iv 00000000000000000000000000000000 >"$data"
}
step "the data file" write_data

step "the list of the expected failures" cmake -DEXPECTED_FAILURES="$root/suite/standin-expected-failures.txt" \
  -DOUTPUT="$run_dir/listed-failures" -P "$root/tests/suite/cmake/ListExpectedFailures.cmake"

# p11suite runs with googletest's fail-fast and brief display off: the reader of its output
# (suite-output.awk) sees every result, shows what googletest would show, and stops it at
# the first unexpected result when fail-fast was asked for. Colours as googletest would
# choose them for this terminal.
fail_fast="$(gtest_effective fail_fast "$@")"
show=all
[ "$(gtest_effective brief "$@")" = 0 ] || show=brief
color="$(gtest_effective color "$@")"
# googletest writes its report of each iteration, at the iteration's end, into a pipe of
# the run's own, from which the reader of the reports (suite-report.awk) takes them in
# turn, and writes the report the user asked for where googletest would have written it.
gtest_report "$suite" "$@"
report_format=json
if [ -n "$gtest_report_path" ]; then
  report_format="$gtest_report_format"
  # googletest makes the report's folder.
  mkdir -p -- "${gtest_report_path%/*}/" ||
    { echo "run-suite.sh: cannot make the folder of the report $gtest_report_path" >&2; exit 1; }
elif [ -n "$gtest_report_format" ]; then
  echo "run-suite.sh: googletest writes no report as \"$gtest_report_format\" (--gtest_output takes xml or json); none is written" >&2
fi
# A report whose destination is the script's standard output or error (the same file: a
# pipe, a terminal, a file that the output goes to as well) is written by the reader of
# the output, where googletest puts it among its output, and by nothing else: the reader
# of the reports hands each one over whole.
report_to_console
case "$report_fd" in 1) report_to=/dev/stdout ;; 2) report_to=/dev/stderr ;; *) report_to="" ;; esac
handover="${run_dir//\\/\\\\}/report"
reports="$run_dir/reports"
run=("${caller_locale[@]}" "$suite" -p "$pin" -f "$data" "$@" --gtest_fail_fast=0 --gtest_brief=0 "--gtest_output=$report_format:$reports")
if [ "${color,,}" = auto ] && [ -t 1 ]; then
  case "${TERM-}" in
    xterm | xterm-color | xterm-256color | screen | screen-256color | tmux | tmux-256color | rxvt-unicode | \
      rxvt-unicode-256color | linux | cygwin) run+=(--gtest_color=yes) ;;
  esac
fi

# run_pipe NAME [kept]: a pipe through a FIFO of the run's folder, $run_dir/NAME (what
# holds it is the run's), both ends opened here first so that no open waits for the other
# side; sets NAME_in to the end to write to, NAME_out to the end to read from. The FIFO is
# removed once open, unless kept: a program opens it by its path.
run_pipe() {
  local fifo="$run_dir/$1" hold in out
  mkfifo "$fifo"
  exec {hold}<>"$fifo" {in}>"$fifo" {out}<"$fifo"
  exec {hold}>&-
  [ "${2-}" = kept ] || rm -f "$fifo"
  printf -v "$1_in" %s "$in"
  printf -v "$1_out" %s "$out"
}
# p11suite's output goes to the reader, its standard error to the script's through a relay
# that keeps reading when it cannot write, and its standard input is /dev/null: what the
# token library leaves running keeps none of the caller's streams.
run_events_open
run_pipe output
run_pipe errors
# The pipe of googletest's reports stays where p11suite opens it, at each iteration's end.
# The script holds it open for writing until p11suite has ended, so that the reader of the
# reports sees their end only then, and never between two reports.
run_pipe reports kept
# A pipe of one page (F_SETPIPE_SZ), not 64 KiB: p11suite can get no further ahead of the
# reader than that, and fail-fast stops it that much sooner.
perl -e 'fcntl(STDIN, 1031, 4096)' <&"$output_out" || true
run_step_name="p11suite's run"
report_reader=(mawk -W interactive -f "$here/lib/suite-report.awk" -v facts="$run_dir/report-facts")
if [ -n "$report_to" ]; then report_reader+=(-v handover="$handover")
elif [ -n "$gtest_report_path" ]; then report_reader+=(-v copy="${gtest_report_path//\\/\\\\}"); fi
run_report report "${report_reader[@]}" <&"$reports_out" {output_in}>&- {output_out}<&- {errors_in}>&- \
  {errors_out}<&- {reports_in}>&- {reports_out}<&- &
run_await_start report
exec {reports_out}<&-
run_report suite "${run[@]}" </dev/null >&"$output_in" 2>&"$errors_in" {output_in}>&- {output_out}<&- \
  {errors_in}>&- {errors_out}<&- {reports_in}>&- &
run_await_start suite
# MALLOC_PERTURB_ (given as the reader starts, below): suite-output.awk says why.
reader=("${pipe_default[@]}" mawk -W interactive -f "$here/lib/suite-output.awk"
        -v facts="$run_dir/facts" -v show="$show" -v listed="$run_dir/listed-failures")
# Fail-fast's stop goes to the script, which is there as long as the reader is, and ends
# p11suite if it has not ended (the job that watched it may be gone, and its pid another's).
trap 'run_stop suite' USR1
[ "$fail_fast" = 0 ] || reader+=(-v stop_pid="$$" -v stop_signal=USR1 -v stop_wait="$run_pid_suite")
[ "$time_limit" = 0 ] || reader+=(-v progress="$run_dir/progress")
[ -z "$report_to" ] || reader+=(-v report_to="$report_to" -v handover="$handover" -v handover_pid="$run_pid_report")
MALLOC_PERTURB_=255 run_report reader "${reader[@]}" <&"$output_out" {output_in}>&- {output_out}<&- {errors_in}>&- {errors_out}<&- \
  {reports_in}>&- &
run_await_start reader
run_report errors perl -e '$SIG{PIPE} = "IGNORE"; syswrite STDOUT, $_ while sysread STDIN, $_, 65536' \
  <&"$errors_out" >&2 {output_in}>&- {output_out}<&- {errors_in}>&- {errors_out}<&- {reports_in}>&- &
run_await_start errors
exec {output_in}>&- {output_out}<&- {errors_in}>&- {errors_out}<&-
time_limit_start "$run_dir/progress" "$run_pid_reader" "$run_pid_errors"
# A reader of the script's output (a pipe) that leaves while p11suite writes nothing (a
# long test, a token that does not answer) is seen at the next tick of the run's clock, not
# at p11suite's next line, which may be minutes away or never come: the run ends then.
if [ -p /dev/stdout ] || [ -S /dev/stdout ]; then
  time_limit_on_tick="${run_on_tick-}"
  suite_tick() {
    [ -z "$time_limit_on_tick" ] || "$time_limit_on_tick"
    ! output_reader_left || exit 141
  }
  run_on_tick=suite_tick
fi

# A watched process whose watcher was killed (a token library that signals its parent
# process): how it ended is not known, and there is no verdict. The run's processes end
# first, so that nothing they show comes after the words.
declare -A watched=([suite]=p11suite [reader]="the reader of p11suite's output"
                    [errors]="the relay of p11suite's standard error"
                    [report]="the reader of googletest's reports")
watch_lost() {
  local name status
  for name in "${!watched[@]}"; do
    status="run_status_$name"
    [ "${!status-}" = lost ] || continue
    run_looks=1 end_run_processes
    echo "run-suite.sh: the process that watched ${watched[$name]} was killed: how it ended is not" \
      "known, and there is no verdict" >&2
    exit 1
  done
}

# p11suite's end, or a reader's failure first: without the reader of its output, or of its
# reports (which ends only after p11suite), p11suite is ended.
run_await suite reader report
watch_lost
if [ "$run_ended" = reader ] && [ "$run_status_reader" = 0 ]; then
  run_await suite report
  watch_lost
fi
if [ "$run_ended" != suite ]; then
  if [ "$run_ended" = reader ]; then lost="the reader of p11suite's output ended (exit status $run_status_reader)"
  else lost="the reader of googletest's reports ended (exit status $run_status_report)"; fi
  run_stop suite
  run_await suite
  ! output_reader_left || exit 141
  echo "run-suite.sh: $lost before p11suite; p11suite is ended" >&2
  exit 1
fi
time_limit_stop
status="$run_status_suite"
exec {reports_in}>&-
# The readers and the relay end at the end of p11suite's output, reports and standard
# error: once every process that holds them has ended. What p11suite left running ends
# now, whatever holds them among it; each gets 10 s more.
end_left_running "$run_pid_reader" "$run_job_reader" "$run_pid_errors" "$run_job_errors" "$run_pid_report" \
  "$run_job_report"
for name in reader errors report; do
  run_within=10 run_await "$name" || { run_stop "$name"; run_await "$name"; }
done
watch_lost
# A reader of the script's output that has left, whether or not a reader of p11suite's
# failed meanwhile (it may have left once the reader of p11suite's output had written its
# last line into the pipe, which held it): where the caller ignores SIGPIPE, the lines
# below would fail in words.
! output_reader_left || exit 141
if [ "$run_status_reader" != 0 ] || [ ! -s "$run_dir/facts" ]; then
  echo "run-suite.sh: the reader of p11suite's output failed (exit status $run_status_reader); there is no verdict" >&2
  exit 1
fi
if [ "$run_status_report" != 0 ] || [ ! -s "$run_dir/report-facts" ]; then
  echo "run-suite.sh: the reader of googletest's reports failed (exit status $run_status_report); there is no verdict" >&2
  exit 1
fi
run_step_name="the verdict"

echo "p11suite exit status: $status"
words="exit status $status"
[ "$status" -le 128 ] || words="$words, ended by SIG$(kill -l "$((status - 128))" 2>/dev/null || echo "$((status - 128))")"
repeat="$(gtest_effective repeat "$@")"
stopped="$(sed -n 's/^stopped \([0-9]*\) //p' "$run_dir/facts")"
if [ -n "$stopped" ]; then
  echo "run-suite.sh: --gtest_fail_fast: p11suite was stopped at the first result that is not expected, $stopped"
fi
time_limit_facts "$run_dir/facts"
"${pipe_default[@]}" mawk -f "$here/lib/suite-verdict.awk" -v status="$status" -v status_words="$words" -v iterations="$repeat" \
  -v expected_list=suite/standin-expected-failures.txt \
  "$run_dir/facts" "$run_dir/report-facts"
}
