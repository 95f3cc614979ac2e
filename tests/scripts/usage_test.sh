#!/usr/bin/env bash
# Every script of scripts/ (and engine/bench/run.sh) answers --help with its usage on
# standard output and exit status 0, and a missing or unknown option (or a setting it
# refuses) in words, with its usage and exit status 2, before it does anything else;
# test-all.sh lets ctest's own options through to ctest, fails when no tree finds a test to
# run, and names a failed install of what is missing.
#   usage_test.sh SOURCE_DIR
# Runs in a scratch directory.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/stub_root.sh"
src="$1"
fail() { echo "usage_test: $*" >&2; exit 1; }

# refused SCRIPT WORDS ARG...: scripts/SCRIPT ARG... (a SCRIPT with a folder: that path in
# the source tree) exits with 2 and nothing on standard output, and says "SCRIPT: WORDS"
# (the script's name) and its usage on standard error.
refused() {
  local script="$1" words="$2" status=0 path="$src/scripts/$1"; shift 2
  [[ "$script" == */* ]] && path="$src/$script" script="${script##*/}"
  timeout 60 "$path" "$@" >out 2>err </dev/null || status=$?
  if [ "$status" != 2 ] || [ -s out ] || ! grep -qxF -- "$script: $words" err || ! grep -qE "^usage: $script( |$)" err; then
    cat out err
    fail "$script $*: exit status $status; expected 2, \"$script: $words\" and the usage"
  fi
  echo "$script $*: $(head -n 1 err)"
}

# helped SCRIPT ARG...: scripts/SCRIPT ARG... exits with 0, prints its usage first on
# standard output, and nothing on standard error.
helped() {
  local script="$1" status=0; shift
  timeout 60 "$src/$script" "$@" >out 2>err </dev/null || status=$?
  if [ "$status" != 0 ] || [ -s err ] || ! head -n 1 out | grep -qE "^usage: ${script##*/}( |$)"; then
    cat out err
    fail "$script $*: exit status $status; expected 0 and the usage on standard output"
  fi
  echo "$script $*: $(head -n 1 out)"
}
for script in build.sh install-deps.sh provision-token.sh test-all.sh with-token.sh; do
  helped "scripts/$script" --help
done
# Every script, started through a symbolic link to it, absolute or relative, or to a link,
# from another folder, or as "bash LINK" with LINK found on PATH, finds its own folder and
# its own text.
mkdir -p links/bin links/elsewhere
for script in "$src"/scripts/*.sh "$src"/engine/bench/run.sh; do
  name="${script##*/}"
  ln -sf "$script" "links/bin/abs-$name"
  ln -sf "$(realpath --relative-to=links/bin "$script")" "links/bin/rel-$name"
  ln -sf "abs-$name" "links/bin/link-$name"
  for link in abs rel link path; do
    status=0
    if [ "$link" = path ]; then
      (cd links/elsewhere && PATH="$PWD/../bin:$PATH" timeout 60 bash "rel-$name" --help >../out 2>../err </dev/null) ||
        status=$?
    else
      (cd links/elsewhere && timeout 60 "../bin/$link-$name" --help >../out 2>../err </dev/null) || status=$?
    fi
    if [ "$status" != 0 ] || [ -s links/err ] || ! head -n 1 links/out | grep -qE "^usage: $name( |$)"; then
      cat links/out links/err
      fail "$name through a link ($link-$name): exit status $status; expected 0 and the usage"
    fi
  done
  echo "$name through links: $(head -n 1 links/out)"
done
for started in ../bin/rel-run-suite.sh "bash rel-run-suite.sh"; do
  status=0
  (cd links/elsewhere && PATH="$PWD/../bin:$PATH" timeout 60 $started --bogus >../out 2>../err </dev/null) || status=$?
  [ "$status" = 2 ] && grep -qx 'run-suite.sh: "--bogus" is no option of p11suite or googletest' links/err ||
    { cat links/out links/err; fail "run-suite.sh through a link ($started) refused --bogus with $status, not in its own name"; }
done
helped scripts/build.sh -h
helped scripts/build.sh asan --target p11suite --help
helped scripts/provision-token.sh --dir "$PWD/tokens" -h
helped scripts/test-all.sh -R suite --help
helped scripts/with-token.sh "$PWD/tokens" --help
helped engine/bench/run.sh --help
helped engine/bench/run.sh "$PWD" --help

refused build.sh '"nosuch" is no kind of tree (none, asan, ubsan or release)' nosuch
refused build.sh '"--bogus" is no cmake --build option that build.sh takes' none --bogus
refused build.sh '"-x" is no cmake --build option that build.sh takes' -x
refused build.sh '-t needs a target' none -t
refused build.sh '--target needs a target' none --target -j 4
refused build.sh '--config needs a value' release --config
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
refused with-token.sh 'no -- before the COMMAND "echo"' "$PWD/tokens" echo hi
refused run-suite.sh '"--bogus" is no option of p11suite or googletest' --bogus
refused run-suite.sh '"extra" is no option of p11suite or googletest' --gtest_filter=x extra
refused run-suite.sh '-p needs a value' -p
refused run-suite.sh '--datafile needs a value' --datafile --gtest_filter=x
# A --gtest_ option that googletest does not know, or whose value it would not take, on the
# command line or in a flag file: googletest would show its help and run nothing.
printf -- '--gtest_filter=x\n\n--gtest_shuffle\n--gtest_repeat=x\n' >bad-flags
refused run-suite.sh '"--gtest_filer=x" is no option of googletest' --gtest_filer=x
refused run-suite.sh '"--gtest_flagfile" is no option of googletest' --gtest_flagfile
refused run-suite.sh '--gtest_filter needs a value: --gtest_filter=VALUE' --gtest_filter
refused run-suite.sh '--gtest_repeat=x: googletest takes a whole number from -2147483648 to 2147483647 there' --gtest_repeat=x
refused run-suite.sh '--gtest_random_seed=2147483648: googletest takes a whole number from -2147483648 to 2147483647 there' \
  --gtest_random_seed=2147483648
refused run-suite.sh 'bad-flags, line 4: --gtest_repeat=x: googletest takes a whole number from -2147483648 to 2147483647 there' \
  --gtest_flagfile=bad-flags
refused run-suite.sh '--gtest_flagfile=missing-flags: googletest cannot read the flag file "missing-flags"' \
  --gtest_flagfile=missing-flags
for seconds in -1 1.5 x ' 7' 0x10; do
  ZORVEL_TEST_TIMEOUT="$seconds" refused run-suite.sh \
    "ZORVEL_TEST_TIMEOUT must be a whole number of seconds, 0 for no limit, not \"$seconds\""
done
# googletest's shuffle, however googletest would take it: the suite's tests depend on their
# order.
printf -- '--gtest_shuffle=1\n' >shuffle-flags
shuffled="googletest's shuffle (--gtest_shuffle, a flag file's or GTEST_SHUFFLE) is on: the suite's tests depend on their order (a case's first tests make the keys its later ones use), and a shuffled run fails where a test comes before the one it needs"
refused run-suite.sh "$shuffled" --gtest_shuffle
refused run-suite.sh "$shuffled" --gtest_flagfile=shuffle-flags
GTEST_SHUFFLE=1 refused run-suite.sh "$shuffled"
# Its sharding too, and the variables' values that googletest would refuse; the one shard
# of one, and -1, is no sharding (below).
while read -r total index; do
  ( [ "$total" = - ] || export GTEST_TOTAL_SHARDS="$total"; [ "$index" = - ] || export GTEST_SHARD_INDEX="$index"
    refused run-suite.sh "googletest's sharding (GTEST_TOTAL_SHARDS=${GTEST_TOTAL_SHARDS-(unset)}, GTEST_SHARD_INDEX=${GTEST_SHARD_INDEX-(unset)}) is on: the suite's tests depend on their order (a case's first tests make the keys its later ones use), and a shard runs tests without the ones before them" )
done <<'SHARDS'
2 0
2 1
1 -
- 0
1 1
01 x
-1 0
0 -1
SHARDS
# No sharding, for googletest: the one shard of one, and -1 (its value for a variable not
# set).
stub_root "$PWD/shard-root" "$src" run-suite.sh # p11suite and the provisioning missing: it fails there
while read -r total index; do
  status=0
  ( [ "$total" = - ] || export GTEST_TOTAL_SHARDS="$total"; [ "$index" = - ] || export GTEST_SHARD_INDEX="$index"
    timeout 60 "$PWD/shard-root/scripts/run-suite.sh" >out 2>&1 </dev/null ) || status=$?
  [ "$status" != 2 ] && grep -q 'provisioning of the tokens failed' out ||
    { cat out; fail "GTEST_TOTAL_SHARDS=$total GTEST_SHARD_INDEX=$index: exit status $status, refused or not run"; }
done <<'SHARDS'
1 0
+1 00
-1 -1
-1 -
- -1
SHARDS
# A PIN that p11suite would cut, and one that the stand-in's tokens cannot take.
refused run-suite.sh 'the PIN has 257 characters: p11suite holds 256, and would log in with the first 256 of them, a wrong-PIN try on a real token' \
  -p "$(printf '%0257d' 0)"
refused run-suite.sh "the PIN has 3 characters: the stand-in's tokens (SoftHSM2), which are made with the PIN the run logs in with, take 4 to 255" \
  --pin=123
for seconds in --bogus -1 0 0.0 abc; do
  refused engine/bench/run.sh "SECONDS must be a number above 0, got \"$seconds\"" "$PWD" "$seconds"
done
[ ! -e tokens ] || fail "a refused command made tokens"
(export ZORVEL_JOBS=0; refused test-all.sh 'ZORVEL_JOBS must be a number above 0, not "0"')
(export ZORVEL_WERROR=yes; refused test-all.sh 'ZORVEL_WERROR must be 1 (warnings are errors) or 0, not "yes"')
(export ZORVEL_WERROR=2; refused build.sh 'ZORVEL_WERROR must be 1 (warnings are errors) or 0, not "2"')
status=0
"$src/engine/bench/run.sh" >out 2>&1 || status=$?
[ "$status" = 2 ] && grep -qx 'run.sh: no BUILD_DIR' out || { cat out; fail "run.sh without BUILD_DIR: $status"; }

# ctest's options pass, to ctest in each tree (here empty: no test is found, which fails).
# Under a locale that the machine does not have, bash warns once, for the script itself,
# and its helpers say nothing.
stub_root "$PWD/root" "$src" test-all.sh
status=0
LANG=xx_YY.UTF-8 LC_ALL=xx_YY.UTF-8 "$PWD/root/scripts/test-all.sh" -R no-such-test -E x -L unit -V -j4 -j 4 \
  --repeat until-fail:2 --output-on-failure --timeout 60 >out 2>&1 || status=$?
{ [ "$status" = 1 ] && ! grep -q usage: out && grep -q 'No tests were found' out &&
  grep -qx 'test-all.sh: no tree found a test to run with: -R no-such-test .* --timeout 60' out; } ||
  { cat out; fail "test-all.sh refused ctest's options, or passed a run without tests"; }
[ "$(grep -c 'locale' out)" = 1 ] || { grep locale out; fail "test-all.sh: more than bash's own warning of the locale"; }
echo "test-all.sh with ctest's options: $(tail -n 2 out | head -n 1)"

# A failed install of what is missing ends the run with a line that names the step, on
# standard error after the install's own words, before anything is built.
printf '#!/bin/sh\necho "E: Unable to locate package softhsm2" >&2\nexit 3\n' >root/scripts/install-deps.sh
status=0
"$PWD/root/scripts/test-all.sh" >out 2>err || status=$?
{ [ "$status" = 1 ] && [ ! -s out ] && [ "$(head -n 1 err)" = "E: Unable to locate package softhsm2" ] &&
  [ "$(tail -n +2 err)" = "test-all.sh: the install of what is missing failed (exit status 3)" ]; } ||
  { cat out err; fail "test-all.sh after a failed install: exit status $status"; }
echo "test-all.sh after a failed install: $(tail -n 1 err)"
