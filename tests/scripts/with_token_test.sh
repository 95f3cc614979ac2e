#!/usr/bin/env bash
# scripts/with-token.sh runs COMMAND in the folder it was called from, as env and timeout
# do, against N fresh tokens in DIR (a relative DIR taken from there).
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
