#!/usr/bin/env bash
# Runs p11suite against the stand-in token library on this machine, from a fresh clone:
# installs what is missing, builds the plain tree, provisions two fresh SoftHSM2 tokens in
# build/suite-token (two, so that the multi-slot test has two slots), writes a data file of
# 40000 bytes there, and runs p11suite with the tokens' user PIN and that file. It ends
# with the count of tests passed, of failures listed in suite/standin-expected-failures.txt
# and of anything else (over every iteration, with --gtest_repeat), and exits 0 only when
# nothing else failed. Extra arguments go to p11suite, googletest's own options included,
# for example
#
#   scripts/run-suite.sh --gtest_filter='NOT_Initialized.*'
#
# A run that lists the tests (--gtest_list_tests), shows googletest's help or runs no test
# ends with p11suite's exit status; a report asked for with --gtest_output is written where
# it asks.
#
# ZORVEL_USER_PIN sets the user PIN (default 1234). To run against another token library
# of the same name, put its directory on LD_LIBRARY_PATH.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"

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

# googletest writes one report, where the last --gtest_output asks (else GTEST_OUTPUT, else
# XML_OUTPUT_FILE), and writes it again at the end of every iteration (--gtest_repeat).
# Here p11suite writes its reports, in the format asked for (JSON by default), into a pipe
# whose reader keeps them all: the summary counts every iteration, and the last report goes
# where the user asked, as googletest would have left it there.
asked="${GTEST_OUTPUT-${XML_OUTPUT_FILE+xml:$XML_OUTPUT_FILE}}"
for arg in "$@"; do
  case "$arg" in
    --gtest_output=*) asked="${arg#*=}" ;;
    --gtest_flagfile=*) # its lines are options, read where the file is named
      if [ -r "${arg#*=}" ]; then
        while IFS= read -r line || [ -n "$line" ]; do
          case "$line" in --gtest_output=*) asked="${line#*=}" ;; esac
        done <"${arg#*=}"
      fi ;;
  esac
done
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
rm -rf "$pipe" "$reports" && mkdir "$reports" && mkfifo "$pipe"
cat "$pipe" >"$reports/all" &
reader=$!
exec 3>"$pipe" # open between iterations, so that the reader sees one stream
status=0
"$root/build/suite/p11suite" -p "$pin" -f "$data" "$@" --gtest_output="$format:$pipe" 3>&- || status=$?
exec 3>&-
wait "$reader"
echo "p11suite exit status: $status"

# One file per report, in order: each starts with a line "{" (JSON) or "<?xml ...".
count="$(awk -v out="$reports/" -v format="$format" '
  /^(\{|<\?xml .*)$/ { if (n) close(file); n++; file = out n "." format }
  n { print > file }
  END { print n + 0 }' "$reports/all")"
if [ "$count" -eq 0 ]; then
  # No report: help asked for (--help, or an option of googletest's it does not know), or
  # p11suite did not get to the end of an iteration.
  [ "$status" -eq 0 ] || echo "p11suite ended without a report"
  exit "$status"
fi
last="$reports/$count.$format"
if [ -n "$target" ]; then
  mkdir -p "$(dirname "$target")"
  cp "$last" "$target"
fi
if ! grep -qE '"timestamp":|timestamp="' "$last"; then
  exit "$status" # the list of the tests (--gtest_list_tests), not a run
fi
if ! grep -qE '"status": "RUN"|status="run"' "$reports"/*."$format"; then
  echo "p11suite ran no test"
  exit "$status"
fi
list=""
for ((i = 1; i <= count; i++)); do list="$list${list:+;}$reports/$i.$format"; done
summary=0
cmake "-DREPORTS=$list" -DEXPECTED_FAILURES="$root/suite/standin-expected-failures.txt" \
  -P "$root/tests/suite/cmake/SummarizeSuiteReport.cmake" || summary=$?
if [ "$status" -gt 1 ]; then
  echo "p11suite did not finish (exit status $status): the count is of the iterations it reported"
  exit "$status"
fi
exit "$summary"
