#!/usr/bin/env bash
# engine/bench/run.sh, run from a folder that holds an engine configuration at both paths
# the bench engine reads below its working directory (./usr/local/zorvel/etc/zorvel.cfg
# unparsable, ./etc/zorvel/zorvel.cfg naming a token library that is none): the benchmark
# runs to its end, so it read neither, with nothing on standard error (under a locale that
# the machine lacks, bash's own warning alone), and the folder is byte for byte as it was.
# An engine library that is none ends the run with one line that names it, and changes
# nothing either.
#   bench_run_test.sh SOURCE_DIR BUILD_DIR
# run.sh needs root and a mount namespace: skipped without them.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/needs_tool.sh"
. "$(dirname "${BASH_SOURCE[0]}")/scratch_folder.sh"
needs_tool unshare
src="$(absolute_path "$1")"
build="$(absolute_path "$2")"
fail() { echo "bench_run_test: $*" >&2; exit 1; }
unshare --mount true 2>/dev/null || { echo "no mount namespace for run.sh (root needed): skipped"; exit 77; }

enter_scratch_folder
out="$PWD/out" err="$PWD/err" # run.sh's, beside the folder it is run from
mkdir caller && cd caller
mkdir -p etc/zorvel usr/local/zorvel/etc lib
echo 'zorvel = { openssl = { lib = "/no/such/libzorvelP11.so"; user_pin = "not-the-pin"; slotId = 3; }; };' \
  >etc/zorvel/zorvel.cfg
echo 'zorvel = { openssl = ' >usr/local/zorvel/etc/zorvel.cfg
ln -s "$build/engine/bench/libezorvel_bench.so" lib/engine.so # given relative to this folder

# Every entry with its type, mode, size and link target, and every file's content.
snapshot() {
  find . -printf '%p %y %m %s %l\n' | sort
  find . -type f -exec sha256sum {} + | sort
}
before="$(snapshot)"
unchanged() {
  [ "$(snapshot)" = "$before" ] || { diff <(echo "$before") <(snapshot) || true; fail "$1 changed the folder"; }
}
# bench ENGINE_LIBRARY [NAME=VALUE...]: run.sh, briefly, from here, with those variables;
# its output in $out and $err.
bench() { env "${@:2}" "$src/engine/bench/run.sh" "$build" 0.05 "$1" >"$out" 2>"$err"; }

bench lib/engine.so || { cat "$out" "$err"; fail "the benchmark failed"; }
grep -q '^syslog daemon: [0-9]* engine lines written$' "$out" || { cat "$out"; fail "no summary"; }
# A run that worked says nothing on standard error (no line of a configuration looked for).
[ ! -s "$err" ] || { cat "$err"; fail "the benchmark wrote to standard error"; }
unchanged "the benchmark"
echo "bench_run_test: the benchmark ran from a folder with configurations of its own: $(tail -n 1 "$out")"

# Under a locale that the machine does not have, bash warns once, for run.sh itself: its
# helpers say nothing of it.
bench lib/engine.so LANG=xx_YY.UTF-8 LC_ALL=xx_YY.UTF-8 || { cat "$out" "$err"; fail "the benchmark failed"; }
[ "$(grep -c . "$err")" = 1 ] && grep -q '^bash: warning: setlocale: LC_ALL' "$err" ||
  { cat "$err"; fail "a locale that the machine lacks: more on standard error than bash's own warning"; }
unchanged "the benchmark under a locale that the machine lacks"
echo "bench_run_test: under a locale that the machine lacks, bash's own warning alone"

status=0
bench lib/no-such-engine.so || status=$?
errors="$(cat "$out" "$err")"
[ "$status" != 0 ] && [ "$(wc -l <<<"$errors")" = 1 ] &&
  grep -qF "the engine library \"$PWD/lib/no-such-engine.so\" cannot be loaded" <<<"$errors" ||
  { echo "$errors"; fail "a missing engine library: exit status $status, expected one line that names it"; }
unchanged "a missing engine library"
echo "bench_run_test: a missing engine library, exit status $status: $errors"
