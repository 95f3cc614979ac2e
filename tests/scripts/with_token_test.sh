#!/usr/bin/env bash
# scripts/with-token.sh runs COMMAND in the folder it was called from, as env and timeout
# do, against N fresh tokens in DIR (a relative DIR taken from there), with the caller's
# locale, and under one that the machine lacks warns no more than bash does for itself.
#   with_token_test.sh SOURCE_DIR
# Runs in a scratch directory.
set -euo pipefail
src="$1"
fail() { echo "with_token_test: $*" >&2; exit 1; }
rm -rf with-token && mkdir -p with-token/caller && cd with-token/caller # its own, beside other tests
"$src/scripts/with-token.sh" ../tokens --tokens 2 -- \
  sh -c 'pwd; echo "$SOFTHSM2_CONF $ZORVEL_TEST_TOKENS"; softhsm2-util --show-slots | grep -c "Label: *zorvel"' >out
expected="$PWD
$(cd .. && pwd)/tokens/softhsm2.conf 2
2"
[ "$(cat out)" = "$expected" ] || { cat out; fail "expected: $expected"; }
echo "with_token_test: COMMAND ran where it was called, against the 2 tokens of ../tokens"

# Under a locale that the machine does not have, bash warns once, for the script itself: the
# provisioning says nothing of it, and COMMAND has the caller's locale.
LANG=xx_YY.UTF-8 LC_ALL=xx_YY.UTF-8 "$src/scripts/with-token.sh" ../tokens -- sh -c 'echo "$LC_ALL"' >out 2>err
[ "$(cat out)" = xx_YY.UTF-8 ] && [ "$(grep -c . err)" = 1 ] && grep -q '^bash: warning: setlocale: LC_ALL' err ||
  { cat out err; fail "a locale that the machine lacks: more than bash's own warning, or COMMAND without it"; }
echo "with_token_test: under a locale the machine lacks, bash's own warning alone, COMMAND with that locale"
