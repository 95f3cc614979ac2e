#!/usr/bin/env bash
# scripts/run-suite.sh with googletest's report asked for where the run's own output goes
# (--gtest_output=json:/dev/stdout | consumer, a file that the output goes to as well, the
# standard error): each iteration's report must stand there whole, just where p11suite alone
# puts it, in json and xml, with the full display and the brief one, coloured or not, and
# that of a list of the tests (--gtest_list_tests) after the list. The output of each run,
# up to its verdict, is held against p11suite's own output on the same tokens, byte for
# byte but for the times. The runs go beside a busy loop per core: the readers of
# p11suite's output and of its reports run at once, and a load that delays one of them must
# not move the report.
#   run_suite_report_test.sh SOURCE_DIR P11SUITE SHIM
# Runs in a scratch directory, in the folder reports/ made afresh.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/run_suite_root.sh"
src="$1" suite="$2" shim="$3"
rm -rf reports && mkdir reports && cd reports
run_suite_root "$PWD/root" "$src" "$suite"
tokens="$PWD/root/build/suite-token"
comparable() {
  sed -E 's/\([0-9]+ ms( total)?\)/(N ms\1)/; s/"(time|timestamp)": "[^"]*"/"\1": "N"/
          s/ (time|timestamp)="[^"]*"/ \1="N"/g'
}
reports_in() { grep -cE '"name": "AllTests"|name="AllTests"' "$1" || true; }

# placed NAME STREAMS FORMAT ARG...: run-suite.sh ARG... writes a FORMAT report to
#   pipe    /dev/stdout, its output read through a pipe
#   file    the file that its output and standard error go to, named by its path
#   errors  /dev/stderr, its standard error read through a pipe
# and that stream is p11suite's own with ARG... and its report to the same stream, on the
# tokens that the run left, then (but for the standard error) the run's verdict, from
# "p11suite exit status: N" on. p11suite's output is read through a pipe: googletest opens
# the report's path anew, and truncates a file that its output goes to.
placed() {
  local name="$1" streams="$2" format="$3" status=0 alone_status=0 log
  shift 3
  local alone=(env SOFTHSM2_CONF="$tokens/softhsm2.conf" "$suite" -p "${ZORVEL_USER_PIN:-1234}" -f "$tokens/data.bin"
               "$@")
  [[ " $* " != *" --gtest_list_tests "* ]] || alone=("$suite" "$@") # a list is run without the PIN and the file
  log="$name.out"
  case "$streams" in
    pipe)
      "$run_suite" "$@" --gtest_output="$format:/dev/stdout" 2>"$name.err" | cat >"$name.out" || status=${PIPESTATUS[0]}
      "${alone[@]}" --gtest_output="$format:/dev/stdout" 2>/dev/null | cat >"$name.alone" || alone_status=${PIPESTATUS[0]} ;;
    file)
      "$run_suite" "$@" --gtest_output="$format:$name.out" >"$name.out" 2>&1 || status=$?
      "${alone[@]}" --gtest_output="$format:/dev/stdout" 2>&1 | cat >"$name.alone" || alone_status=${PIPESTATUS[0]} ;;
    errors)
      log="$name.log"
      "$run_suite" "$@" --gtest_output="$format:/dev/stderr" 2>&1 >"$log" | cat >"$name.out" || status=${PIPESTATUS[0]}
      "${alone[@]}" --gtest_output="$format:/dev/stderr" 2>&1 >/dev/null | cat >"$name.alone" || true ;;
  esac
  [ "$status" = 0 ] || { tail -n 5 "$log"; fail "$name: run-suite.sh $* exited with $status"; }
  [ ! -s "$name.err" ] || { cat "$name.err"; fail "$name: run-suite.sh wrote on its standard error"; }
  { cat "$name.alone"; [ "$streams" = errors ] || echo "p11suite exit status: $alone_status"; } | comparable >"$name.want"
  comparable <"$name.out" >"$name.got"
  [ "$streams" = errors ] || truncate -s "$(wc -c <"$name.want")" "$name.got" # the rest of the verdict follows
  if ! cmp -s "$name.want" "$name.got"; then
    diff "$name.want" "$name.got" | head -n 20
    fail "$name: the reports do not stand in run-suite.sh's output as in p11suite's ($streams, $format, $*)"
  fi
  echo "$name: $(reports_in "$name.out") reports where p11suite puts them ($streams, $format, $*)"
}

set +m # no word on each busy loop's end
busy=()
trap 'kill "${busy[@]}" 2>/dev/null || true' EXIT
for ((i = 0; i < $(nproc); i++)); do
  (while :; do :; done) &
  busy+=($!)
done
# The cases of libC_GTest_Fallback: a skip, two disabled tests, and googletest's output ends
# in a colour's end without a newline.
while read -r name streams format args; do
  read -ra args <<<"$args"
  placed "$name" "$streams" "$format" "${args[@]}"
done <<'CASES'
json_piped pipe json --gtest_filter=NOT_Initialized.*
xml_repeated pipe xml --gtest_filter=NOT_Initialized.C_Fin*:libC_GTest_Fallback.* --gtest_repeat=2 --gtest_color=yes
json_brief pipe json --gtest_filter=NOT_Initialized.C_Fin*:libC_GTest_Fallback.* --gtest_repeat=2 --gtest_color=yes --gtest_brief
xml_brief pipe xml --gtest_filter=NOT_Initialized.C_Fin* --gtest_repeat=3 --gtest_brief
json_file file json --gtest_filter=libC_GTest_P11.*:libC_GTest_DH.*
xml_errors errors xml --gtest_filter=NOT_Initialized.* --gtest_repeat=2
json_listed pipe json --gtest_list_tests --gtest_filter=NOT_Initialized.C_Fin*:libC_GTest_Fallback.*
xml_listed_file file xml --gtest_list_tests --gtest_filter=NOT_Initialized.C_Fin*
json_listed_errors errors json --gtest_list_tests --gtest_filter=libC_GTest_Fallback.*
CASES

# A token library that writes googletest's summary of an iteration's end at its first
# C_Initialize, long before the end: more of p11suite's output follows than the pipe to the
# reader holds, and only then the report. The reader reads on meanwhile, the run ends as
# p11suite does (a wait for the report there would hold p11suite, and the run, for good),
# and the report comes whole.
status=0
LD_PRELOAD="$shim" ZORVEL_TEST_TOKEN_SHIM=forged-summary ZORVEL_TEST_TIMEOUT=30 timeout 120 "$run_suite" \
  --gtest_filter='libC_GTest_P11.*:libC_GTest_EC.*' --gtest_output=json:/dev/stdout 2>&1 | cat >forged.out || status=${PIPESTATUS[0]}
sed -n '/^{$/,/^}$/p' forged.out >forged.json
mawk -f "$src/scripts/lib/suite-report.awk" -v facts=forged.facts forged.json
[ "$status" = 0 ] && grep -qx 'reports 1' forged.facts && ! grep -q '^report-' forged.facts &&
  ! grep -qv '^\([{}]$\| \)' forged.json ||
  { tail -n 5 forged.out; fail "forged_summary: exit status $status, $(head -n 1 forged.facts)"; }
echo "forged_summary: the run ended as p11suite did, its report whole: $(tail -n 1 forged.out)"
echo "run_suite_report_test: every report stands where p11suite puts it"
