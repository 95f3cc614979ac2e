#!/usr/bin/env bash
# Every script of scripts/ answers a missing or unknown option in words, with its usage
# and exit status 2, before it does anything else; test-all.sh lets ctest's own options
# through to ctest.
#   usage_test.sh SOURCE_DIR
# Runs in a scratch directory.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/stub_root.sh"
src="$1"
fail() { echo "usage_test: $*" >&2; exit 1; }

# refused SCRIPT WORDS ARG...: scripts/SCRIPT ARG... exits with 2 and nothing on standard
# output, and says "SCRIPT: WORDS" and its usage on standard error.
refused() {
  local script="$1" words="$2" status=0; shift 2
  timeout 60 "$src/scripts/$script" "$@" >out 2>err </dev/null || status=$?
  if [ "$status" != 2 ] || [ -s out ] || ! grep -qxF -- "$script: $words" err || ! grep -qE "^usage: $script( |$)" err; then
    cat out err
    fail "$script $*: exit status $status; expected 2, \"$script: $words\" and the usage"
  fi
  echo "$script $*: $(head -n 1 err)"
}

refused build.sh '"nosuch" is no kind of tree (none, asan, ubsan or release)' nosuch
refused build.sh '"--help" is no kind of tree (none, asan, ubsan or release)' --help
refused install-deps.sh 'takes no argument, got "--yes"' --yes
refused provision-token.sh '--dir needs a value' --dir
refused provision-token.sh '--tokens needs a value' --dir "$PWD/tokens" --tokens
refused provision-token.sh '--pin needs a value' --pin
refused provision-token.sh '--so-pin needs a value' --so-pin
refused provision-token.sh '--tokens needs a number, got "two"' --tokens two
refused provision-token.sh '--tokens needs a number, got "--pin"' --tokens --pin 1
refused provision-token.sh 'unknown option "--label"' --label x
refused test-all.sh '-R needs a value' -R
refused test-all.sh '"--tests" is no ctest option for choosing or running tests' --tests suite
refused test-all.sh '"suite" is no ctest option for choosing or running tests' -V suite
refused with-token.sh 'the first argument must be the folder DIR'
refused with-token.sh 'the first argument must be the folder DIR' --tokens 2 -- true
refused with-token.sh '--tokens needs a number' "$PWD/tokens" --tokens
refused with-token.sh '--tokens needs a number, got "--"' "$PWD/tokens" --tokens -- true
refused with-token.sh 'unknown option "--token"' "$PWD/tokens" --token 2 -- true
refused with-token.sh 'no COMMAND after --' "$PWD/tokens" --tokens 2 --
[ ! -e tokens ] || fail "a refused command made tokens"

# ctest's options pass, to ctest in each tree (here empty: no test is found).
stub_root "$PWD/root" "$src" test-all.sh
status=0
"$PWD/root/scripts/test-all.sh" -R no-such-test -E x -L unit -V -j4 -j 4 --repeat until-fail:2 --output-on-failure \
  --timeout 60 >out 2>&1 || status=$?
{ [ "$status" = 0 ] && ! grep -q usage: out && grep -q 'No tests were found' out; } || { cat out; fail "test-all.sh refused ctest's options"; }
echo "test-all.sh with ctest's options: $(tail -n 1 out)"
