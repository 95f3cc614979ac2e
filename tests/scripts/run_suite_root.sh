# Sourced by the tests of scripts/run-suite.sh:
#   run_suite_root ROOT SOURCE_DIR P11SUITE
# makes ROOT a copy of the project's layout (stub_root.sh) in which run-suite.sh runs
# against the built P11SUITE, with its token provisioning, the list of expected failures
# and what judges the run as they are; sets run_suite to the script's path there. Then:
#   run NAME STATUS LAST_LINE ARG...
#               run-suite.sh ARG... exits with STATUS and the last line of its output
#               that is not blank matches LAST_LINE, a regex (less leading blanks);
#               the output is in NAME.log
#   results_counted LOG
#               the count of LOG's last line holds every test result LOG shows and every
#               unexpected result or event it names, no more
#   skipped_results LOG
#               the number of skipped test results that LOG shows; page_of_results is the
#               most that the pipe to the reader holds (one page: 63 of the shortest results,
#               skipped ones), by which fail-fast's stop lets p11suite run on
#   marked MARK the pids of the processes whose environment holds RUN_SUITE_TEST=MARK and
#               this test's RUN_SUITE_TEST_OWNER
#   holding FILE
#               the pids of the processes that have FILE open (a process without the mark
#               that a run started has the run's log open)
#   started PID SCRIPT
#               waits until the process PID runs SCRIPT: a signal sent before would reach
#               the shell that forked it, not the script
#   logged SECONDS LOG REGEX
#               within SECONDS, LOG has a line that matches REGEX
#   kill_notices
#               the lines the shell writes on standard error when it finds a job killed
#               (... 2> >(grep -v "$kill_notices" >&2) keeps them out of a test's output)
#   run_ends_clean MARK PID STATUS_REGEX
#               the run PID (started with RUN_SUITE_TEST=MARK) ends within 30 s with an
#               exit status matching STATUS_REGEX, and within 5 s more no process of it is
#               left; where MARK.log shows bash's trap fault (below), the run is ended and
#               bash_fault set to MARK instead. With run_resend=SIGNAL in front (the
#               signal that stopped it), a run that has neither ended nor said its stop
#               within 15 s lost the signal to the same fault, silently: it gets the signal
#               once more, and, ending then, sets bash_fault
. "$(dirname "${BASH_SOURCE[0]}")/stub_root.sh"

fail() { echo "$(basename "$0" .sh): $*" >&2; exit 1; }

run_suite_root() {
  local root="$1" src="$2" suite="$3"
  stub_root "$root" "$src" run-suite.sh provision-token.sh
  mkdir -p "$root/build/suite" "$root/suite" "$root/tests/suite"
  ln -s "$suite" "$root/build/suite/p11suite"
  ln -s "$src/suite/standin-expected-failures.txt" "$root/suite/"
  ln -s "$src/tests/suite/cmake" "$root/tests/suite/cmake"
  run_suite="$root/scripts/run-suite.sh"
}

run() {
  local name="$1" want_status="$2" want_last="$3" status=0 last
  shift 3
  timeout 300 "$run_suite" "$@" >"$name.log" 2>&1 || status=$?
  last="$(grep -v '^[[:space:]]*$' "$name.log" | tail -n 1 | sed 's/^[[:space:]]*//')"
  if [ "$status" != "$want_status" ] || ! [[ "$last" =~ ^$want_last$ ]] || grep -q 'CMake Error' "$name.log"; then
    tail -n 30 "$name.log"
    fail "$name: run-suite.sh $* exited with $status, last line \"$last\"; expected $want_status, \"$want_last\""
  fi
  echo "$name: run-suite.sh $*: $status, $last"
}

results_counted() {
  local log="$1" passed expected unexpected ends named events
  read -r passed _ expected _ _ unexpected _ < <(tail -n 1 "$log")
  ends="$(grep -cE '^\[ +(OK|FAILED|SKIPPED) +\] [^ ]+ \([0-9]+ ms\)$' "$log")" || true
  named="$(grep -c '^  unexpected: ' "$log")" || true
  events="$(grep -cE '^  unexpected: ([^ ]+: SetUpTestSuite|p11suite |a failure outside)' "$log")" || true
  [ "$((passed + expected + unexpected - events))" = "$ends" ] && [ "$named" = "$unexpected" ] ||
    fail "$log: \"$(tail -n 1 "$log")\" for $ends test results and $named unexpected results or events named ($events events)"
}

started() {
  local i
  for ((i = 0; i < 1000; i++)); do grep -qa -- "$2" "/proc/$1/cmdline" 2>/dev/null && return 0; sleep 0.01; done
  fail "$2 did not start as process $1"
}
logged() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do grep -q "$3" "$2" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
kill_notices='^.*: line [0-9]*: *[0-9]* \(Killed\|Hangup\|Terminated\) '
page_of_results=63
skipped_results() { grep -cE '^\[  SKIPPED \] [^ ]+ \([0-9]+ ms\)$' "$1" || true; }

# A mark is this test's own: another tree's copy of the test runs the same cases, with the
# same marks, at the same time.
export RUN_SUITE_TEST_OWNER="$$"
marked() {
  grep -lzx "RUN_SUITE_TEST=$1" /proc/[0-9]*/environ 2>/dev/null |
    xargs -r grep -lzx "RUN_SUITE_TEST_OWNER=$RUN_SUITE_TEST_OWNER" 2>/dev/null |
    sed 's|/proc/\([0-9]*\)/environ|\1|' || true
}
holding() {
  local pattern
  pattern="$(realpath "$1" | sed 's/[][*?\\]/\\&/g')" # the path as a pattern that matches it alone
  find /proc/[0-9]*/fd -maxdepth 1 -lname "$pattern" -printf '%h\n' 2>/dev/null | cut -d/ -f3 | sort -u || true
}

run_ends_clean() {
  local mark="$1" pid="$2" want="$3" status=0 i resent=""
  for ((i = 0; i < 300; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    if [ "$i" = 150 ] && [ -n "${run_resend-}" ] && ! grep -q ': stopped by SIG' "$mark.log" 2>/dev/null; then
      echo "$mark: the run went on as if no SIG$run_resend had come; sent once more"
      kill -"$run_resend" "$pid" 2>/dev/null || true
      resent=1
    fi
    # bash went on after its fault: the stop was lost; the run is ended here.
    if [ "$i" -ge 20 ] && bash_trap_fault "$mark.log"; then
      kill -KILL "$pid" 2>/dev/null || true
      { wait "$pid"; } 2>/dev/null || true
      for ((i = 0; i < 50; i++)); do [ -z "$(marked "$mark")" ] && break; sleep 0.1; done
      kill -KILL $(marked "$mark") 2>/dev/null || true
      bash_fault="$mark"
      return 0
    fi
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    ps -o pid,stat,wchan:20,args $(marked "$mark") >&2 || true
    kill -KILL "$pid" $(marked "$mark") 2>/dev/null || true
    fail "$mark: run-suite.sh did not end within 30 s"
  fi
  { wait "$pid"; } 2>/dev/null || status=$?
  for ((i = 0; i < 50; i++)); do [ -z "$(marked "$mark")" ] && break; sleep 0.1; done
  if [ -n "$(marked "$mark")" ]; then
    ps -o pid,stat,args $(marked "$mark") >&2 || true
    kill -KILL $(marked "$mark") 2>/dev/null || true
    fail "$mark: processes of the run are left"
  fi
  if ! [[ $status =~ ^($want)$ ]]; then
    [ "$status" = 2 ] && bash_trap_fault "$mark.log" || fail "$mark: exit status $status, expected $want"
    bash_fault="$mark"
  fi
  [ -z "$resent" ] || bash_fault="$mark"
}

# bash 5.2 (Debian 12's 5.2.15 and 13's 5.2.37 alike) can botch the trap of a signal that
# comes while the shell waits for a command substitution: it reads the trap's text in the
# parser state of that substitution ("<script>: trap: line 2: unexpected EOF while looking
# for matching `)'", "interrupt trap" for SIGINT), then the script ends with exit status 2,
# or goes on as if no signal had come. Measured with a script that does nothing but
# command substitutions in a loop: 1 in 30 to 1 in 200 signals. The fault is bash's
# and not the script's (no script text avoids it but one without traps), so a stop that
# meets it is tried once more:
#   bash_trap_fault LOG     whether LOG shows that fault
#   retried_on_bash_fault CMD...
#                           runs CMD, a case whose run_ends_clean sets bash_fault to the
#                           run's mark where the run met the fault (and the case then
#                           checks nothing more); then once more, and a second time fails
bash_fault=""
bash_trap_fault() { grep -q "trap: line [0-9]*: unexpected EOF while looking for matching \`)'" "$1" 2>/dev/null; }
retried_on_bash_fault() {
  bash_fault=""
  "$@"
  [ -n "$bash_fault" ] || return 0
  echo "$bash_fault: bash botched the trap of the signal (its fault, see run_suite_root.sh); tried once more"
  bash_fault=""
  "$@"
  [ -z "$bash_fault" ] || fail "$bash_fault: bash botched the trap of the signal twice in a row"
}
