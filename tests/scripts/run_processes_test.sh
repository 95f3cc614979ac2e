#!/usr/bin/env bash
# scripts/lib/run-processes.sh ends the run's processes and no other: what a process that
# the caller spares runs is spared with it (a reader's helper command), and a process that
# is not the run's, and took the pid of a job of the script's that has ended (bash's jobs
# -p still lists such a job for a while, and pids are reused), is spared. The latter in a
# pid namespace of its own (root only), where the next pid can be chosen.
#   run_processes_test.sh SOURCE_DIR
set -euo pipefail
lib="$1/scripts/lib/run-processes.sh"
fail() { echo "run_processes_test: $*" >&2; exit 1; }

# Two processes of the run that each run a helper; one of them is spared.
cat >spared-helper.sh <<'SCRIPT'
set -euo pipefail
. "$1"
run_processes_begin
rm -f spared.pid other.pid
bash -c 'sleep 30 & echo $! >spared.pid; wait' &
spared=$!
bash -c 'sleep 30 & echo $! >other.pid; wait' &
until [ -s spared.pid ] && [ -s other.pid ]; do sleep 0.01; done
helper="$(cat spared.pid)" other="$(cat other.pid)"
run_looks=1 end_run_processes "$spared"
status=0
run_process_alive "$helper" || { echo "the helper of the spared process was ended"; status=1; }
! run_process_alive "$other" || { echo "the helper of the other process was not ended"; status=1; }
kill "$spared" "$helper" "$other" 2>/dev/null || true
exit "$status"
SCRIPT
bash spared-helper.sh "$lib" >spared-helper.log 2>&1 || fail "$(cat spared-helper.log)"
echo "run_processes_test: what a spared process runs is spared, and no more"
if [ "$(id -u)" != 0 ] || ! unshare --pid --fork --mount-proc true 2>/dev/null; then
  echo "run_processes_test: not tried (needs root and a pid namespace)"
  exit 0
fi

# In the namespace, not as its first process (which would be every orphan's parent).
cat >reused-pid.sh <<'SCRIPT'
set -euo pipefail
. "$1"
run_processes_begin
exec {go}<> <(:) {back}<> <(:)
# A process that is neither the script's child (its parent has gone) nor the run's (no
# mark), which starts a stranger when told.
setsid -f env -u "$run_mark" bash -c 'read -r _ <&'"$go"'; sleep 30 & echo $! >&'"$back"'; wait'
# Within a function, as a stop's trap runs, jobs -p lists a job that has ended.
reused() {
  { :; } &
  local job=$! stranger
  while [ -e "/proc/$job" ]; do :; done
  read -r -t 0.2 -u "$go" _ || true # a moment for the pid to be free, without a fork
  echo $((job - 1)) >/proc/sys/kernel/ns_last_pid
  echo go >&"$go"
  read -r stranger <&"$back"
  [ "$stranger" = "$job" ] || { echo "the stranger has pid $stranger, not the job's $job"; exit 2; }
  run_looks=1 end_run_processes
  kill -0 "$stranger" 2>/dev/null || { echo "the stranger with the ended job's pid $job was killed"; exit 1; }
  kill "$stranger"
}
reused
SCRIPT
status=0
unshare --pid --fork --mount-proc bash -c 'bash reused-pid.sh "$0"' "$lib" >reused-pid.log 2>&1 || status=$?
[ "$status" = 0 ] || fail "$(cat reused-pid.log)"
echo "run_processes_test: a process that took an ended job's pid is spared"
