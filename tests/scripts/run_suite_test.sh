#!/usr/bin/env bash
# scripts/run-suite.sh as a user runs it, against a built p11suite, in a copy of the
# project's layout where the dependency install and the build are stubs (the tree is built
# already): googletest's options and reports, help, the verdict, and a token library that
# misbehaves outside the tests (a preloaded shim).
#   run_suite_test.sh SOURCE_DIR P11SUITE SHIM
# Runs in a scratch directory, in the folder runs/ made afresh.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/run_suite_root.sh"
src="$1" suite="$2" shim="$3"
rm -rf runs && mkdir runs && cd runs # the reports below are new
run_suite_root "$PWD/root" "$src" "$suite"
tokens="$PWD/root/build/suite-token/tokens"

# before_count LOG LINE: the line of LOG before the count is LINE, a regex.
before_count() {
  grep -v '^[[:space:]]*$' "$1" | tail -n 2 | head -n 1 | grep -qx -- "$2" ||
    fail "$1: the line before the count is \"$(grep -v '^[[:space:]]*$' "$1" | tail -n 2 | head -n 1)\", not \"$2\""
}
# reports FILE TESTS: FILE is googletest's report of one iteration of TESTS tests
# (disabled ones included).
reports() {
  [ -f "$1" ] || fail "no report $1"
  grep -qE "^  \"tests\": $2,|^<testsuites tests=\"$2\" " "$1" || { head -n 3 "$1"; fail "$1 is not a report of $2 tests"; }
}
four='--gtest_filter=NOT_Initialized.C_Fin*' # four tests, no token needed

# The script refuses a googletest option just where googletest would answer it with its
# help and run nothing: a whole number out of range or not whole, a name it does not know,
# a value missing; checked against googletest itself, value by value.
takes() { ( . "$src/scripts/lib/usage.sh" && . "$src/scripts/lib/googletest-options.sh" && gtest_option_fault "$1" &&
  [ -z "$gtest_fault" ] ); }
while IFS= read -r option; do
  googletest=takes script=takes
  "$suite" --gtest_list_tests --gtest_filter=None "$option" 2>&1 | grep -q '^This program contains tests written using' &&
    googletest=refuses
  takes "$option" || script=refuses
  [ "$googletest" = "$script" ] || fail "\"$option\": googletest $googletest it, the script $script it"
done <<'OPTIONS'
--gtest_repeat=0
--gtest_repeat=-1
--gtest_repeat=+7
--gtest_repeat=007
--gtest_repeat= 7
--gtest_repeat=7 
--gtest_repeat=
--gtest_repeat= 
--gtest_repeat=-
--gtest_repeat=2147483647
--gtest_repeat=-2147483648
--gtest_repeat=2147483648
--gtest_repeat=-2147483649
--gtest_repeat=000000000002147483647
--gtest_repeat=99999999999999999999
--gtest_repeat=0x10
--gtest_repeat=1e3
--gtest_random_seed=x
--gtest_stack_trace_depth=5
--gtest_repeat
--gtest_shuffle
--gtest_shuffle=
--gtest_shuffle=no
--gtest_brief=0
--gtest_color
--gtest_color=
--gtest_filter
--gtest_list_test
--gtest_
--gtest_show_internal_stack_frames
--gtest_install_failure_signal_handler
OPTIONS
echo "googletest options: the script refuses just what googletest would not take"

# A run that tests nothing fails, and says so.
run no_test 1 "0 passed, 0 expected failures, 1 unexpected" --gtest_filter='NoSuchCase.*'
grep -qx '  unexpected: p11suite ran no test' no_test.log || fail "no_test: not named"
run no_iteration 1 "0 passed, 0 expected failures, 1 unexpected" "$four" --gtest_repeat=0
run list 0 "p11suite exit status: 0" --gtest_list_tests "$four"
grep -qx '  C_FindObjectsFinal' list.log || fail "list: no list of the tests"

# Help: the script's usage, then googletest's; it installs, builds and runs nothing (the
# install and the build fail meanwhile), and the last run's tokens stay. Before the first
# build, it says where googletest's options are.
run first 0 "4 passed, 0 expected failures, 0 unexpected" "$four"
touch "$tokens/kept"
for stub in install-deps.sh build.sh; do printf '#!/bin/sh\nexit 1\n' >"root/scripts/$stub"; done
for help in --help -h '-?'; do
  run "help$help" 0 ".*" "$four" "$help"
  { head -n 1 "help$help.log" | grep -q '^usage: run-suite.sh ' && grep -q -- '--gtest_filter=POSITIVE_PATTERNS' "help$help.log" &&
    ! grep -q '^\[ RUN' "help$help.log" && [ -e "$tokens/kept" ]; } ||
    fail "help$help: not the script's usage and googletest's help alone, or the tokens went"
done
mv root/build/suite/p11suite root/build/suite/p11suite.away
run help_unbuilt 0 '.*"build/suite/p11suite --help" lists them once the plain tree is built.*' --help
mv root/build/suite/p11suite.away root/build/suite/p11suite
for stub in install-deps.sh build.sh; do printf '#!/bin/sh\nexit 0\n' >"root/scripts/$stub"; done

# The reports of --gtest_output go where googletest would write them.
run json 0 "4 passed, 0 expected failures, 0 unexpected" "$four" --gtest_output=json:out/report.json
reports out/report.json 4
mkdir -p xml && touch xml/p11suite.xml
run xml_folder 0 "4 passed, 0 expected failures, 0 unexpected" "$four" --gtest_output=xml:xml/
reports xml/p11suite_1.xml 4
GTEST_OUTPUT=xml:env.xml run environment 0 "4 passed, 0 expected failures, 0 unexpected" "$four"
reports env.xml 4
echo "--gtest_output=json:$PWD/from-file.json" >flags
run flag_file 0 "4 passed, 0 expected failures, 0 unexpected" "$four" --gtest_output=json:ignored.json --gtest_flagfile=flags
reports from-file.json 4
[ ! -e ignored.json ] || fail "flag_file: the first --gtest_output was written too"

# Every iteration counts; the report left is the last iteration's, as googletest leaves it.
run repeat 0 "12 passed, 0 expected failures, 0 unexpected" "$four" --gtest_repeat=3 --gtest_output=xml:repeat.xml
reports repeat.xml 4
fallback='--gtest_filter=libC_GTest_Fallback.*:libC_GTest_DH.GenerateX942_DomainParam_MinSize'
run disabled 0 "3 passed, 1 expected failures, 0 unexpected" "$fallback" --gtest_also_run_disabled_tests
before_count disabled.log "p11suite's failure is the one listed as expected (suite/standin-expected-failures.txt)"
run brief 0 "3 passed, 1 expected failures, 0 unexpected" "$fallback" --gtest_also_run_disabled_tests --gtest_brief
! grep -q '^\[ RUN' brief.log || fail "brief: the tests' starts are shown"
# The tokens are made with the PIN that the run logs in with.
login='--gtest_filter=libC_GTest_Fallback.*'
run pin 0 "1 passed, 0 expected failures, 0 unexpected" "$login" -p 9999

# A token library that misbehaves outside the tests fails the run, named.
# shimmed NAME MISBEHAVIOUR STATUS LAST_LINE ARG...: run, with the shim preloaded.
shimmed() {
  local name="$1" misbehaviour="$2"
  shift 2
  LD_PRELOAD="$shim" ZORVEL_TEST_TOKEN_SHIM="$misbehaviour" run "$name" "$@"
}
# left_none NAME: no process of the run NAME is left (each has NAME.log open).
left_none() {
  [ -z "$(holding "$1.log")" ] || { kill -KILL $(holding "$1.log"); fail "$1: a process of the run is left"; }
}
symmetric='--gtest_filter=libC_GTest_AES.*:libC_GTest_DES3.*'
# A token that refuses the PIN fails the case's set-up, which is named, and skips its test;
# the line before the count says why.
shimmed wrong_pin refuse-pin 1 "0 passed, 0 expected failures, 2 unexpected" "$login"
grep -qx '  unexpected: libC_GTest_Fallback: SetUpTestSuite or TearDownTestSuite failed' wrong_pin.log ||
  fail "wrong_pin: the set-up's failure is not named"
before_count wrong_pin.log 'The first failure: the token refused the user PIN (C_Login answered CKR_PIN_INCORRECT (0xA0)); .*'
# A library that writes googletest's lines (a pass of the test that fails, and the count)
# does not pass a failure: googletest's report is held against the output.
shimmed forged_pass forged-pass 1 "1 passed, 0 expected failures, 1 unexpected" --gtest_filter=libC_GTest_P11.GenerateRandom
grep -qx "  unexpected: libC_GTest_P11.GenerateRandom: p11suite's output shows it passed, googletest's report failed" \
  forged_pass.log || fail "forged_pass: the disagreement is not named"
shimmed tear_down finalize-error 1 "41 passed, 0 expected failures, 2 unexpected" "$symmetric"
grep -qx '  unexpected: libC_GTest_AES: SetUpTestSuite or TearDownTestSuite failed' tear_down.log ||
  fail "tear_down: the tear-down's failure is not named"
shimmed early_exit finalize-exit 1 "30 passed, 0 expected failures, 1 unexpected" "$symmetric"
grep -qx '  unexpected: p11suite ended (exit status 0) before the end of iteration 1 of 1' early_exit.log ||
  fail "early_exit: the early end is not named"
# Text without a newline in front of a result line (each cleanup test's): the results that
# the output did not show are not passed over.
shimmed unterminated unterminated-output 1 "39 passed, 0 expected failures, 2 unexpected" "$symmetric"
grep -qx "  unexpected: libC_GTest_DES3.CleanupPartition: googletest's report has it passed, p11suite's output shows no result" \
  unterminated.log || fail "unterminated: the results not shown are not named"
# A process the library leaves running, holding p11suite's output, ends with the run, and
# the run says so: one with the run's mark in its environment or without, one that ignores
# SIGTERM, one in a session of its own. The run does not wait for it.
for misbehaviour in stray-process stray-process-without-environment stray-process-ignoring-sigterm \
  stray-process-in-own-session; do
  shimmed "$misbehaviour" "$misbehaviour" 0 "41 passed, 0 expected failures, 0 unexpected" "$symmetric"
  left_none "$misbehaviour"
  grep -q "^run-suite.sh: processes that the token library left running were ended: [0-9]*$" "$misbehaviour.log" ||
    fail "$misbehaviour: not said"
done

# A helper that the library starts detached (its own session and environment), keeping
# standard input and standard error: p11suite's are /dev/null and a pipe of the run's own,
# so that when the script ends the helper holds none of the caller's streams; holding that
# pipe, it ends with the run, as one that holds p11suite's output does.
echo input >helper.in
LD_PRELOAD="$shim" ZORVEL_TEST_TOKEN_SHIM=detached-helper "$run_suite" "$symmetric" <helper.in >helper.log 2>helper.err ||
  fail "detached helper: exit status $?"
helper="$(holding helper.in) $(holding helper.log) $(holding helper.err)"
[ -z "${helper// /}" ] || { kill -KILL $helper; fail "detached helper: a process keeps the caller's streams"; }
grep -q "^run-suite.sh: processes that the token library left running were ended: [0-9]*$" helper.err ||
  fail "detached helper: not said"
echo "detached helper: the caller's streams are released, the helper ended with the run"
# A token library that signals its parent process, the one that watches p11suite: without
# p11suite's exit status there is no verdict, and the run ends in words.
for signal in term kill; do
  shimmed "lost_$signal" "sig$signal-parent" 1 \
    "run-suite.sh: the process that watched p11suite was killed: how it ended is not known, and there is no verdict" \
    "$symmetric"
  left_none "lost_$signal"
done
# A token call that never returns (C_Login blocks): the run ends at the time limit, and the
# step that gave no result is named with the limit, unexpected.
ZORVEL_TEST_TIMEOUT=2 shimmed time_limit login-blocks 1 "2 passed, 0 expected failures, 1 unexpected" \
  --gtest_filter='libC_GTest_Sessions.*'
grep -qx "  unexpected: the test libC_GTest_Sessions.PublicUserROSession gave no result within 2 s (ZORVEL_TEST_TIMEOUT); p11suite was ended" \
  time_limit.log || fail "time_limit: the step or the limit is not named"
left_none time_limit

# Fail-fast goes past an expected failure (DeletePublicKey, early in P11_Multi) and stops at
# the first result that is not expected: with signatures corrupted, the RSA case's first
# signature test. googletest's own environment variables turn it on as googletest reads them.
run fail_fast_expected 0 "36 passed, 1 expected failures, 0 unexpected" \
  --gtest_fail_fast --gtest_filter='libC_GTest_P11_Multi.*:libC_GTest_AES.*'
while read -r name variable value; do
  env ZORVEL_P11_FAULTS=corrupt-signature "$variable=$value" "$run_suite" --gtest_filter='libC_GTest_RSA.*' \
    >"$name.log" 2>&1 || true
  if [ "$name" = not_fast ]; then
    tail -n 1 "$name.log" | grep -qx '29 passed, 1 expected failures, 35 unexpected' || fail "$name: $(tail -n 1 "$name.log")"
    before_count "$name.log" "35 of p11suite's 36 failures are not listed as expected (suite/standin-expected-failures.txt): libC_GTest_RSA\.SignPKCS_MinSize, libC_GTest_RSA\.[^ ]*, libC_GTest_RSA\.[^ ]* and 32 more, named above"
  else
    grep -q 'stopped at the first result that is not expected, libC_GTest_RSA.SignPKCS_MinSize failed$' "$name.log" ||
      fail "$name: not stopped at SignPKCS_MinSize"
    results_counted "$name.log"
  fi
  echo "$name: $variable=\"$value\": $(tail -n 1 "$name.log")"
done <<'CASES'
fast_by_variable GTEST_FAIL_FAST 1
fast_by_empty_variable GTEST_FAIL_FAST
fast_by_bazel TESTBRIDGE_TEST_RUNNER_FAIL_FAST 1
not_fast GTEST_FAIL_FAST 0
CASES
# A token library that has p11suite ignore SIGTERM: fail-fast still ends a run repeated for
# ever, SIGKILL after SIGTERM; the count is of what ran until then.
ZORVEL_P11_FAULTS=corrupt-signature shimmed fail_fast_ignored ignore-sigterm 1 \
  "[0-9]+ passed, [0-9]+ expected failures, [0-9]+ unexpected" --gtest_fail_fast --gtest_repeat=-1 --gtest_filter='libC_GTest_RSA.*'
grep -q 'stopped at the first result that is not expected, libC_GTest_RSA.SignPKCS_MinSize failed$' fail_fast_ignored.log ||
  fail "fail_fast_ignored: not stopped at SignPKCS_MinSize"
results_counted fail_fast_ignored.log
# Every test skipped, repeated, by a p11suite that ignores SIGTERM (its stop takes 3 s):
# the count is every result printed, and p11suite ran on by no more than the pipe to the
# reader holds (page_of_results), as the reader reads no further until p11suite has ended.
ZORVEL_P11_FAULTS=bogus shimmed fail_fast_skipped ignore-sigterm 1 "0 passed, 0 expected failures, [0-9]+ unexpected" \
  --gtest_fail_fast --gtest_repeat=50 --gtest_filter='libC_GTest_P11.*'
results_counted fail_fast_skipped.log
skips="$(skipped_results fail_fast_skipped.log)"
[ "$skips" -le "$page_of_results" ] || fail "fail_fast_skipped: $skips results after the stop, more than the pipe to the reader holds"

# Closed standard streams: p11suite's output does not land in the tokens.
"$run_suite" "$four" >&- 2>&- <&- || fail "closed streams: exit status $?"
! grep -rq 'RUN' "$tokens" || fail "closed streams: p11suite's output is in the tokens"
# Standard output on a full disk: a failure in words, not a pass or a wait.
status=0
timeout 60 "$run_suite" "$four" >/dev/full 2>full.log || status=$?
[ "$status" = 1 ] && grep -q 'No space left on device' full.log ||
  { cat full.log; fail "full standard output: exit status $status"; }
echo "closed and full standard streams: as expected"

# No TMPDIR is needed.
TMPDIR="$PWD/no-such-folder" run no_tmpdir 0 "4 passed, 0 expected failures, 0 unexpected" "$four"
# In a clone whose path holds glob characters, a process found by the run's files alone
# (here: p11suite's output) ends with the run.
plain_run_suite="$run_suite"
run_suite_root "$PWD/gl[o]b/root" "$src" "$suite"
shimmed glob stray-process-without-environment 0 "41 passed, 0 expected failures, 0 unexpected" "$symmetric"
left_none glob
run_suite="$plain_run_suite"

# Started through a symbolic link, relative, from another folder, the script finds its own.
mkdir -p links/bin && ln -sf ../../root/scripts/run-suite.sh links/bin/run-suite
run_suite=links/bin/run-suite run linked 0 "4 passed, 0 expected failures, 0 unexpected" "$four"

# A reader that leaves early (head, a pager quit): the run ends at once, with the exit
# status of a writer whose reader left (141), no words, and no process left; whether it
# leaves during the build, at p11suite's first line, amid its run, or while p11suite writes
# nothing.
# reader_leaves NAME LINES ARG...: run-suite.sh ARG... | head -n LINES, or, where LINES is
# no number, read up to the first line that matches it.
reader_leaves() {
  local name="$1" lines="$2" statuses i reader=(head -n "$2")
  shift 2
  [[ $lines =~ ^[0-9]+$ ]] || reader=(sed "/$lines/q")
  set +e
  RUN_SUITE_TEST="$name" timeout 60 "$run_suite" "$@" 2>"$name.err" | "${reader[@]}" >"$name.log"
  statuses="${PIPESTATUS[*]}"
  set -e
  for ((i = 0; i < 50; i++)); do [ -z "$(marked "$name")" ] && break; sleep 0.1; done
  [ -z "$(marked "$name")" ] || { kill -KILL $(marked "$name"); fail "$name: processes of the run are left"; }
  [ "$statuses" = "141 0" ] && [ ! -s "$name.err" ] ||
    { cat "$name.err"; fail "$name: exit statuses $statuses (run-suite.sh, head), or words on standard error"; }
  echo "$name: run-suite.sh | ${reader[*]}: exit status 141, nothing said, nothing left"
}
reader_leaves left_at_first_line 1 "$symmetric"
reader_leaves left_amid_run 60 "$symmetric" --gtest_repeat=3
(trap '' PIPE; reader_leaves left_ignoring_sigpipe 60 "$symmetric") # a caller that ignores SIGPIPE
# ... and leaves once the reader of p11suite's output has written its last line (the
# count's two lines to come; first.log is a whole run's output).
(trap '' PIPE; reader_leaves left_at_verdict_ignoring_sigpipe "$(($(grep -c '' first.log) - 2))" "$four")
# A token call that never returns (C_Login blocks): the run ends at the clock's next tick,
# not at the time limit, which would name the test.
LD_PRELOAD="$shim" ZORVEL_TEST_TOKEN_SHIM=login-blocks ZORVEL_TEST_TIMEOUT=30 \
  reader_leaves left_while_quiet 'RUN.*PublicUserROSession' --gtest_filter='libC_GTest_Sessions.*'
printf '#!/bin/sh\nwhile echo building; do sleep 0.01; done\n' >root/scripts/build.sh
reader_leaves left_in_build 1 "$four"
printf '#!/bin/sh\nexit 0\n' >root/scripts/build.sh

# A locale that the machine does not have: the script's helpers say nothing of it (bash
# says it once, for the script itself).
LANG=xx_YY.UTF-8 LC_ALL=xx_YY.UTF-8 "$run_suite" "$four" >locale.log 2>locale.err || fail "locale: exit status $?"
[ "$(grep -c . locale.err)" = 1 ] && grep -q '^bash: warning: setlocale: LC_ALL: cannot change locale' locale.err ||
  { cat locale.err; fail "locale: more on standard error than bash's own warning"; }
echo "locale: bash's own warning alone"

run after 0 "4 passed, 0 expected failures, 0 unexpected" "$four"
echo "run_suite_test: every run ended as expected"
