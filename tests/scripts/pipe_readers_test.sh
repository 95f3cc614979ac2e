#!/usr/bin/env bash
# The scripts' readers of a pipe take each line as it comes: a table of readers, each run
# inside its script as a user runs it, its input fed a line at a time by a stub of the
# program it reads (the stub passes on what the test writes into a FIFO, which the test
# holds open throughout): what the reader makes of a line is out before the next line is
# written. A reader that read a buffer at a time held every line until its input ended.
#   test-all.sh    a tree's progress over build.sh's lines and ctest's (and, the trees'
#                  readers sharing its output, each line written whole)
#   install-deps   apt's progress over its status lines
#   run-suite.sh   the reader of p11suite's output, and of googletest's reports
#   pipe_readers_test.sh SOURCE_DIR
# Runs in a scratch directory, in the folder pipe-readers/ made afresh.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/run_suite_root.sh"
src="$1"
rm -rf pipe-readers && mkdir pipe-readers && cd pipe-readers

# fed NAME OUTPUT COMMAND... <CASE: runs COMMAND (its output in NAME.log), whose stub reads
# the FIFO $LINE_FEED; then takes CASE a line at a time: "< LINE" writes LINE into the FIFO,
# "> LINE" waits until the file OUTPUT holds the line LINE (at most 15 s: a reader holding
# lines back holds them until its input ends: COMMAND is ended, and the test fails). Then
# the FIFO ends, and COMMAND ends within 120 s.
fed() {
  local name="$1" output="$2" feed line i pid
  shift 2
  export LINE_FEED="$PWD/$name.feed"
  rm -f "$LINE_FEED" && mkfifo "$LINE_FEED"
  exec {feed}<>"$LINE_FEED" # no open waits for the other side
  timeout 120 "$@" </dev/null >"$name.log" 2>&1 {feed}<&- &
  pid=$!
  while IFS= read -r line; do
    case "$line" in
      "< "*) printf '%s\n' "${line#< }" >&"$feed" ;;
      "> "*)
        for ((i = 0; i < 150; i++)); do grep -qxF -- "${line#> }" "$output" 2>/dev/null && break; sleep 0.1; done
        if [ "$i" = 150 ]; then
          kill "$pid" && wait "$pid" || true
          cat "$name.log"
          fail "$name: \"${line#> }\" did not come out within 15 s of its line"
        fi ;;
    esac
  done
  exec {feed}>&-
  wait "$pid" || true
  echo "$name: each line came out before the next was written"
}

# test-all.sh: the stub build.sh of the plain tree passes on lines until "built", and
# leaves a tree whose two tests, one after the other, each take a line and the second
# fails; the other trees build nothing and find no test.
stub_root "$PWD/root" "$src" test-all.sh
cat >root/scripts/build.sh <<'STUB'
#!/bin/bash
[ "$1" = none ] || exit 0
while IFS= read -r line && [ "$line" != built ]; do printf '%s\n' "$line"; done <"$LINE_FEED"
tree="$(cd "$(dirname "$0")/.." && pwd)/build"
cat >"$tree/CTestTestfile.cmake" <<TESTS
add_test(first /bin/sh -c "read line <'$LINE_FEED'")
add_test(second /bin/sh -c "read line <'$LINE_FEED'; exit 1")
set_tests_properties(second PROPERTIES DEPENDS first)
TESTS
STUB
fed test-all test-all.log root/scripts/test-all.sh <<'CASE'
< build.sh: configuring build
> === none: configuring
< [1/4] Building a
> === none: build 25% [1/4]
< [2/4] Building b
> === none: build 50% [2/4]
< [4/4] Linking c
> === none: build 100% [4/4]
< built
< first
> === none: tests 50% [1/2]
< second
> === none: tests 100% [2/2], 1 failed
CASE

# The trees' readers share test-all.sh's output: four at once, a line each for each line
# of theirs (its total changes each time), and no line comes cut by another's.
for kind in none asan ubsan release; do
  mawk 'BEGIN { for (i = 1; i <= 3000; i++) print "[1/" i "] x" }' |
    mawk -W interactive -f "$src/scripts/lib/tree-progress.awk" -v kind="$kind" &
done | cat >shared.log
cut="$(grep -cvE '^=== (none|asan|ubsan|release): build [0-9]+% \[1/[0-9]+\]$' shared.log)" || true
[ "$(wc -l <shared.log)" = 12000 ] && [ "$cut" = 0 ] ||
  fail "four trees' readers: $(wc -l <shared.log) lines, $cut of them cut by another's"
echo "tree-progress: four readers at once, every line whole"

# install-deps.sh: every package missing (dpkg-query knows none), run as root; the stub
# apt-get's update passes on what comes as its status lines.
mkdir stubs
printf '#!/bin/sh\nexit 1\n' >stubs/dpkg-query
printf '#!/bin/sh\necho 0\n' >stubs/id
printf '#!/bin/sh\ncase " $* " in *" update "*) exec cat "$LINE_FEED" ;; esac\n' >stubs/apt-get
chmod +x stubs/*
PATH="$PWD/stubs:$PATH" fed install-deps install-deps.log "$src/scripts/install-deps.sh" <<'CASE'
< dlstatus:1:0.0000:Retrieving file 1 of 3
> install-deps: downloading: 0% (Retrieving file 1 of 3)
< dlstatus:2:40.0000:Retrieving file 2 of 3
> install-deps: downloading: 40% (Retrieving file 2 of 3)
< Get:2 http://deb.debian.org/debian bookworm InRelease
< dlstatus:3:100.0000:Retrieving file 3 of 3
> install-deps: downloading: 100% (Retrieving file 3 of 3)
CASE

# run-suite.sh: the stub p11suite passes on what comes as its output, or as googletest's
# report (into its --gtest_output); the reader of the reports writes each report where
# --gtest_output asks once it has ended.
mkdir suite
cat >suite/p11suite <<'STUB'
#!/bin/bash
for arg; do [[ $arg != --gtest_output=json:* ]] || report="${arg#*:}"; done
case "$STUB_FEEDS" in
  output) exec cat "$LINE_FEED" ;;
  report) exec cat "$LINE_FEED" >"$report" ;;
esac
STUB
chmod +x suite/p11suite
run_suite_root "$PWD/suite-root" "$src" "$PWD/suite/p11suite"
STUB_FEEDS=output fed run-suite-output run-suite-output.log "$run_suite" <<'CASE'
< [==========] Running 1 test from 1 test suite.
> [==========] Running 1 test from 1 test suite.
< [----------] 1 test from A
> [----------] 1 test from A
< [ RUN      ] A.b
> [ RUN      ] A.b
< [       OK ] A.b (0 ms)
> [       OK ] A.b (0 ms)
CASE
STUB_FEEDS=report fed run-suite-report report.json "$run_suite" --gtest_output=json:"$PWD/report.json" <<'CASE'
< {
< "tests": 1,
< }
> "tests": 1,
< {
< "tests": 2,
< }
> "tests": 2,
CASE
echo "pipe_readers_test: every reader took each line as it came"
