#!/usr/bin/env bash
# run-suite.sh runs p11suite without --gtest_brief, so that its reader sees every result,
# and shows the user what googletest shows with --gtest_brief (scripts/lib/suite-output.awk,
# show=brief). For runs of every shape the display must be, line for line, googletest's own
# brief output of the same run: passes, failures, disabled tests, skips after a failed
# set-up, repeats, shuffles, the time shown or not, colours. The times in milliseconds and
# the random seed may differ between the two runs, and are left out of the comparison.
# Without --gtest_brief, the display is the output byte for byte.
#   brief_display_test.sh SOURCE_DIR P11SUITE
# Runs against the tokens of scripts/with-token.sh.
set -euo pipefail
src="$1" suite="$2"
reader="$src/scripts/lib/suite-output.awk"
fail() { echo "brief_display_test: $*" >&2; exit 1; }
comparable() { sed -E 's/\([0-9]+ ms( total)?\)/(N ms\1)/; s/seed of [0-9]+/seed of N/'; }

# same NAME ARG...: p11suite ARG... shown briefly by the reader is googletest's brief output,
# and shown whole, the output byte for byte.
same() {
  local name="$1"
  shift
  { "$suite" -p "$ZORVEL_TEST_USER_PIN" "$@" --gtest_brief=0 2>/dev/null || true; } >"$name.full"
  mawk -f "$reader" -v facts=facts -v show=all "$name.full" | cmp - "$name.full" ||
    fail "$name: the whole display is not the output"
  mawk -f "$reader" -v facts=facts -v show=brief "$name.full" | comparable >"$name.shown"
  { "$suite" -p "$ZORVEL_TEST_USER_PIN" "$@" --gtest_brief=1 2>/dev/null || true; } | comparable >"$name.brief"
  diff "$name.brief" "$name.shown" >"$name.diff" || { cat "$name.diff"; fail "$name: the display is not googletest's brief output"; }
  echo "$name: $(wc -l <"$name.brief") lines, as googletest shows them"
}
listed_failure='libC_GTest_DH.GenerateX942_DomainParam_MinSize'
same passes --gtest_filter='NOT_Initialized.*'
same failure_and_disabled --gtest_filter="libC_GTest_Fallback.*:$listed_failure:NOT_Initialized.C_Fin*"
same without_time --gtest_filter="libC_GTest_Fallback.*:$listed_failure" --gtest_print_time=0
same disabled_run --gtest_filter='libC_GTest_Fallback.*' --gtest_also_run_disabled_tests
same disabled_repeated --gtest_filter="libC_GTest_Fallback.*:$listed_failure" --gtest_repeat=2
same coloured --gtest_filter="libC_GTest_Fallback.*:$listed_failure:NOT_Initialized.C_Fin*" --gtest_repeat=2 --gtest_color=yes
same repeated_shuffled --gtest_filter="libC_GTest_P11.*:$listed_failure" --gtest_repeat=3 --gtest_shuffle --gtest_random_seed=5
same failed_set_up --gtest_filter='libC_GTest_Fallback.*:libC_GTest_AES.*' -p wrong-pin
echo "brief_display_test: every display is googletest's brief output"
