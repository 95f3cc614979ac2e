#!/usr/bin/env bash
# Runs p11suite against the stand-in token library on this machine, from a fresh clone:
# installs what is missing, builds the plain tree, provisions two fresh SoftHSM2 tokens in
# build/suite-token (two, so that the multi-slot test has two slots), writes a data file of
# 40000 bytes there, and runs p11suite with the tokens' user PIN and that file. Its last
# line is the count of tests passed, of failures listed in suite/standin-expected-failures.txt
# and of anything else (over every iteration, with --gtest_repeat); it exits 0 only when
# nothing else came. The options go to p11suite: googletest's own (--gtest_...), and -p/--pin
# and -f/--datafile, which replace the PIN and the data file; any other is refused. For
# example
#
#   scripts/run-suite.sh --gtest_filter='NOT_Initialized.*'
#
# --help shows googletest's options after this. A run that lists the tests
# (--gtest_list_tests), shows googletest's help or runs no test ends with p11suite's exit
# status; a report asked for with --gtest_output is written where it asks.
# --gtest_fail_fast stops p11suite at the first result that is not expected (googletest's
# own would stop at the first expected failure); the count is then of what ran before it.
# Stopped by a signal (SIGINT, SIGHUP, SIGTERM, and even SIGKILL), the script ends
# p11suite with it.
#
# ZORVEL_USER_PIN sets the user PIN (default 1234). To run against another token library
# of the same name, put its directory on LD_LIBRARY_PATH.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
. "$here/lib/usage.sh"
. "$here/lib/watch-suite-output.sh"
script_usage="usage: run-suite.sh [-p PIN] [-f FILE] [--gtest_OPTION...]"

# p11suite passes over what it does not know, and a login with a mistyped PIN option is
# a wrong-PIN try on a real token: the options are checked here.
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  arg="${args[i]}"
  case "$arg" in
    --help | -h | '-?') print_help; echo ;; # googletest's help follows
    --gtest_*) ;;
    -p | --pin | -f | --datafile)
      [[ "${args[i + 1]-}" != --gtest_* && $((i + 1)) -lt ${#args[@]} ]] || refuse "$arg needs a value"
      i=$((i + 1)) ;;
    -p?* | -f?* | --pin=* | --datafile=*) ;;
    *) refuse "\"$arg\" is no option of p11suite or googletest" ;;
  esac
done

"$here/install-deps.sh"
"$here/build.sh" none

token_dir="$root/build/suite-token"
pin="${ZORVEL_USER_PIN:-1234}"
settings="$("$here/provision-token.sh" --dir "$token_dir" --tokens 2 --pin "$pin")"
export "${settings?}" # SOFTHSM2_CONF=...

# Deterministic pseudo-random bytes, the same on every run.
data="$token_dir/data.bin"
head -c 40000 /dev/zero |
  openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f -iv 00000000000000000000000000000000 >"$data"

# The googletest options in the order googletest takes them, a line each: those of the
# command line, with the lines of a --gtest_flagfile in its place.
gtest_options() {
  local arg line
  for arg in "$@"; do
    case "$arg" in
      --gtest_flagfile=*)
        if [ -r "${arg#*=}" ]; then
          while IFS= read -r line || [ -n "$line" ]; do printf '%s\n' "$line"; done <"${arg#*=}"
        fi ;;
      --gtest_*) printf '%s\n' "$arg" ;;
    esac
  done
}
# googletest's reading of a flag's value: true unless it starts with 0, f or F.
gtest_true() { case "$1" in 0* | f* | F*) return 1 ;; esac; }

# googletest writes one report, where the last --gtest_output asks (else GTEST_OUTPUT, else
# XML_OUTPUT_FILE), and writes it again at the end of every iteration (--gtest_repeat).
# Here p11suite writes its reports, in the format asked for (JSON by default), into a pipe
# whose reader keeps them all: the summary counts every iteration, and the last report goes
# where the user asked, as googletest would have left it there.
asked="${GTEST_OUTPUT-${XML_OUTPUT_FILE+xml:$XML_OUTPUT_FILE}}"
fail_fast=false brief=false
[ "${GTEST_FAIL_FAST:-0}" = 0 ] || fail_fast=true # the environment's: anything but 0 is true
[ "${GTEST_BRIEF:-0}" = 0 ] || brief=true
while IFS= read -r option; do
  case "$option" in
    --gtest_output=*) asked="${option#*=}" ;;
    --gtest_fail_fast) fail_fast=true ;;
    --gtest_fail_fast=*) if gtest_true "${option#*=}"; then fail_fast=true; else fail_fast=false; fi ;;
    --gtest_brief) brief=true ;;
    --gtest_brief=*) if gtest_true "${option#*=}"; then brief=true; else brief=false; fi ;;
  esac
done < <(gtest_options "$@")
format="${asked%%:*}" target=""
case "$format" in
  xml | json)
    # googletest's names: no path gives test_detail.<format>; a relative path is taken from
    # the working directory; a path ending in / is a folder, which gets p11suite.<format>,
    # or the first p11suite_<n>.<format> not there yet.
    if [ "$asked" = "$format" ]; then
      target="$PWD/test_detail.$format"
    else
      target="${asked#*:}"
      case "$target" in /*) ;; *) target="$PWD/$target" ;; esac
      case "$target" in
        */)
          folder="${target%/}" n=0
          target="$folder/p11suite.$format"
          while [ -e "$target" ]; do n=$((n + 1)); target="$folder/p11suite_$n.$format"; done ;;
      esac
    fi ;;
  "") format=json ;;
  *) echo "run-suite.sh: --gtest_output=$asked: googletest writes xml or json, not \"$format\"; no report is written there" >&2
     format=json ;;
esac

pipe="$token_dir/report.pipe" reports="$token_dir/reports"
output="$token_dir/output.pipe" stop="$token_dir/stopped-at"
rm -rf "$pipe" "$reports" "$output" "$stop" && mkdir "$reports" && mkfifo "$pipe"

# A signal ends the run and everything it started. p11suite gets SIGTERM also when the
# script cannot pass it on (SIGKILL): else, with the reader of its reports gone, it would
# wait for ever to write one.
started=()
stopped_by() {
  trap - HUP INT TERM
  echo "run-suite.sh: stopped by SIG$1; p11suite and the run's other processes are ended" >&2
  kill -TERM "${started[@]}" 2>/dev/null || true
  wait
  rm -f "$pipe" "$output"
  exit $((128 + $2))
}
trap 'stopped_by HUP 1' HUP
trap 'stopped_by INT 2' INT
trap 'stopped_by TERM 15' TERM

cat "$pipe" >"$reports/all" &
started+=($!)
exec 3>"$pipe" # open between iterations, so that the reader sees one stream
suite=(setpriv --pdeathsig TERM -- "$root/build/suite/p11suite" -p "$pin" -f "$data")
if $fail_fast; then
  # googletest's fail-fast off, and p11suite's output through the watcher, which ends
  # p11suite at the first unexpected result; colours as on a terminal.
  [ -t 1 ] && [ -z "${GTEST_COLOR+set}" ] && suite+=(--gtest_color=yes)
  listed="$token_dir/listed-failures"
  cmake -DEXPECTED_FAILURES="$root/suite/standin-expected-failures.txt" -DOUTPUT="$listed" \
    -P "$root/tests/suite/cmake/ListExpectedFailures.cmake"
  mkfifo "$output"
  "${suite[@]}" "$@" --gtest_fail_fast=0 --gtest_output="$format:$pipe" >"$output" 3>&- &
  suite_pid=$!
  started+=($suite_pid)
  watch_suite_output "$listed" "$suite_pid" "$reports/stopped.results" "$stop" <"$output" 3>&- &
  started+=($!)
else
  "${suite[@]}" "$@" --gtest_output="$format:$pipe" 3>&- &
  suite_pid=$!
  started+=($suite_pid)
fi
status=0
wait "$suite_pid" || status=$?
exec 3>&-
wait # the reader and the watcher, at the end of what p11suite wrote
trap - HUP INT TERM
rm -f "$pipe" "$output"
echo "p11suite exit status: $status"

# One file per report, in order: each starts with a line "{" (JSON) or "<?xml ...". A
# report cut short by the end of p11suite is left out.
count="$(awk -v out="$reports/" -v format="$format" '
  /^(\{|<\?xml .*)$/ { if (n) close(file); n++; file = out n "." format }
  n { print > file; last = $0 }
  END { if (n && last != "}" && last != "</testsuites>") n--; print n + 0 }' "$reports/all")"
list=""
for ((i = 1; i <= count; i++)); do list="$list${list:+;}$reports/$i.$format"; done
last="$reports/$count.$format"
if [ "$count" -gt 0 ] && [ -n "$target" ]; then
  mkdir -p "$(dirname "$target")"
  cp "$last" "$target"
fi
if [ -s "$stop" ]; then
  read -r test result ended <"$stop"
  echo "run-suite.sh: --gtest_fail_fast: p11suite was stopped at the first result that is not expected, $test $result"
  # The iteration stopped, unless it ended and reported before the stop took effect.
  if [ "$count" -eq "$ended" ]; then
    list="$list${list:+;}$reports/stopped.results"
    ! $brief || echo "(--gtest_brief: googletest shows no passed test, so the stopped iteration's passes are not counted)"
  fi
  status=1
elif [ "$count" -eq 0 ]; then
  # No report: help asked for (--help, or an option of googletest's it does not know), or
  # p11suite did not get to the end of an iteration.
  [ "$status" -eq 0 ] || echo "p11suite ended without a report"
  exit "$status"
else
  if ! grep -qE '"timestamp":|timestamp="' "$last"; then
    exit "$status" # the list of the tests (--gtest_list_tests), not a run
  fi
  if ! grep -qE '"status": "RUN"|status="run"' "$reports"/*."$format"; then
    echo "p11suite ran no test"
    exit "$status"
  fi
  if [ "$status" -gt 1 ]; then
    echo "p11suite did not finish (exit status $status): the count is of the iterations it reported"
  fi
fi
summary="$(cmake "-DREPORTS=$list" -DEXPECTED_FAILURES="$root/suite/standin-expected-failures.txt" \
  -P "$root/tests/suite/cmake/SummarizeSuiteReport.cmake" 2>&1)" || { echo "$summary"; exit 1; }
echo "$summary"
[[ "$summary" =~ ,\ 0\ unexpected$ ]] || exit 1
[ "$status" -le 1 ] || exit "$status"
exit 0
