#!/usr/bin/env bash
# scripts/run-suite.sh with googletest's own options, as a user runs it, against a built
# p11suite: in a copy of the project's layout where the dependency install and the build
# are stubs that do nothing (the tree is built already), with the script itself, its token
# provisioning and the summary as they are.
#   run_suite_test.sh SOURCE_DIR P11SUITE
# Runs in a scratch directory, in the folder runs/ made afresh.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/stub_root.sh"
src="$1" suite="$2"
fail() { echo "run_suite_test: $*" >&2; exit 1; }
rm -rf runs && mkdir runs && cd runs # the reports below are new

root="$PWD/root"
stub_root "$root" "$src" run-suite.sh provision-token.sh
mkdir -p "$root/build/suite" "$root/suite" "$root/tests/suite"
ln -s "$suite" "$root/build/suite/p11suite"
ln -s "$src/suite/standin-expected-failures.txt" "$root/suite/"
ln -s "$src/tests/suite/cmake" "$root/tests/suite/cmake"

# run NAME STATUS LAST_LINE ARG...: run-suite.sh ARG... exits with STATUS and the last line
# of its output that is not blank matches LAST_LINE, a regex (less leading blanks); nothing
# in it is a CMake error.
run() {
  local name="$1" want_status="$2" want_last="$3" status=0; shift 3
  "$root/scripts/run-suite.sh" "$@" >"$name.log" 2>&1 || status=$?
  local last; last="$(grep -v '^[[:space:]]*$' "$name.log" | tail -n 1 | sed 's/^[[:space:]]*//')"
  if [ "$status" != "$want_status" ] || ! [[ "$last" =~ ^$want_last$ ]] || grep -q 'CMake Error' "$name.log"; then
    tail -n 30 "$name.log"
    fail "$name: run-suite.sh $* exited with $status, last line \"$last\"; expected $want_status, \"$want_last\""
  fi
  echo "$name: run-suite.sh $*: $status, $last"
}
# reports FILE TESTS: FILE is googletest's report of one iteration of TESTS tests
# (disabled ones included).
reports() {
  [ -f "$1" ] || fail "no report $1"
  grep -qE "^  \"tests\": $2,|^<testsuites tests=\"$2\" " "$1" || { head -n 3 "$1"; fail "$1 is not a report of $2 tests"; }
}
four='--gtest_filter=NOT_Initialized.C_Fin*' # four tests, no token needed

run no_test 0 "p11suite ran no test" --gtest_filter='NoSuchCase.*'
run list 0 "p11suite exit status: 0" --gtest_list_tests "$four"
grep -qx '  C_FindObjectsFinal' list.log || fail "list: no list of the tests"
run help 0 "p11suite exit status: 0" --gtest_filer=mistyped
# --help: the script's usage, then googletest's.
run usage 0 "p11suite exit status: 0" --help
{ head -n 1 usage.log | grep -q '^usage: run-suite.sh ' && grep -q -- '--gtest_filter=' usage.log; } ||
  fail "usage: not the script's usage and googletest's help"

run json 0 "4 passed, 0 expected failures, 0 unexpected" "$four" --gtest_output=json:out/report.json
reports out/report.json 4
# A folder: googletest's name for the report, the first not there yet.
mkdir -p xml && touch xml/p11suite.xml
run xml_folder 0 "4 passed, 0 expected failures, 0 unexpected" "$four" --gtest_output=xml:xml/
reports xml/p11suite_1.xml 4
GTEST_OUTPUT=xml:env.xml run environment 0 "4 passed, 0 expected failures, 0 unexpected" "$four"
reports env.xml 4
# A later --gtest_output wins, also one from a flag file.
echo "--gtest_output=json:$PWD/from-file.json" >flags
run flag_file 0 "4 passed, 0 expected failures, 0 unexpected" "$four" --gtest_output=json:ignored.json --gtest_flagfile=flags
reports from-file.json 4
[ ! -e ignored.json ] || fail "flag_file: the first --gtest_output was written too"

# Every iteration counts; the report left is the last iteration's, as googletest leaves it.
run repeat 0 "12 passed, 0 expected failures, 0 unexpected" "$four" --gtest_repeat=3 --gtest_shuffle \
  --gtest_output=xml:repeat.xml
reports repeat.xml 4
# Disabled tests that run count, and a listed failure counts as expected, in XML as in JSON.
fallback='--gtest_filter=libC_GTest_Fallback.*:libC_GTest_DH.GenerateX942_DomainParam_MinSize'
run disabled_json 0 "3 passed, 1 expected failures, 0 unexpected" "$fallback" --gtest_also_run_disabled_tests
run disabled_xml 0 "3 passed, 1 expected failures, 0 unexpected" "$fallback" --gtest_also_run_disabled_tests \
  --gtest_output=xml:disabled.xml
# A result not listed fails the run, with the count as its last line: a wrong PIN (the
# user's -p comes after the script's).
run wrong_pin 1 "0 passed, 0 expected failures, 1 unexpected" \
  --gtest_filter=libC_GTest_Fallback.* --gtest_output=json:wrong-pin.json -p wrong-pin
reports wrong-pin.json 3 # the two disabled tests too

# Fail-fast goes past an expected failure (DeletePublicKey, early in P11_Multi) and stops at
# the first result that is not expected: with signatures corrupted, the RSA case's first
# signature test, after its expected failure GeneratePKCS_MinSize. A test or two may end
# in the moment before p11suite does; the case does not run to its end.
run fail_fast_expected 0 "36 passed, 1 expected failures, 0 unexpected" \
  --gtest_fail_fast --gtest_filter='libC_GTest_P11_Multi.*:libC_GTest_AES.*'
ZORVEL_P11_FAULTS=corrupt-signature run fail_fast 1 "1 passed, 1 expected failures, [1-3] unexpected" \
  --gtest_fail_fast --gtest_filter='libC_GTest_RSA.*'
grep -q 'stopped at the first result that is not expected, libC_GTest_RSA.SignPKCS_MinSize failed$' fail_fast.log &&
  ! grep -q ' tests from libC_GTest_RSA (' fail_fast.log || fail "fail_fast: not stopped at SignPKCS_MinSize"

# Stopped by a signal, the run ends p11suite, the reader of its reports and the watcher of
# fail-fast, even when the script itself is killed; the next run works.
this_run() { pgrep -f "$root/(build/suite/p11suite|build/suite-token/|scripts/run-suite.sh)" || true; }
for signal in TERM HUP INT KILL; do
  # Backgrounded, the script would ignore SIGINT as the shell does for it; perl restores it.
  perl -e '$SIG{INT} = "DEFAULT"; exec @ARGV' "$root/scripts/run-suite.sh" --gtest_fail_fast \
    --gtest_filter='libC_GTest_RSA.*' --gtest_repeat=-1 >"stop-$signal.log" 2>&1 &
  script=$!
  for ((i = 0; i < 600; i++)); do grep -q '^\[ RUN ' "stop-$signal.log" && break; sleep 0.1; done
  kill "-$signal" "$script"
  status=0
  wait "$script" || status=$?
  for ((i = 0; i < 50; i++)); do [ -z "$(this_run)" ] && break; sleep 0.1; done
  [ -z "$(this_run)" ] || { ps -fp "$(this_run | tr '\n' ,)0"; fail "stop-$signal: the run's processes are left"; }
  [ "$status" -gt 128 ] || { tail "stop-$signal.log"; fail "stop-$signal: exit status $status"; }
  echo "stop-$signal: run-suite.sh exited with $status; nothing of the run left"
done
run after_stop 0 "4 passed, 0 expected failures, 0 unexpected" "$four"
echo "run_suite_test: every run ended as expected"
