# Sourced by run-suite.sh and test-all.sh: the processes of a run, and how a stop ends
# them all, whatever the moment and however the script itself ends. Once this is sourced,
# SIGHUP, SIGINT and SIGTERM end the script and every process of its run, with
# "<script>: stopped by SIG<name> during <step>; the run's processes are ended" on
# standard error and exit status 128 + the signal's number; a second signal meanwhile
# changes nothing.
#
#   run_processes_begin [FOLDER]
#                           from then on every process the script starts, and every
#                           process those start, carries the run's mark in its
#                           environment; a guard process, in a session of its own, ends
#                           them all when the script ends, however it ends (SIGKILL of
#                           the script or its process group too). FOLDER, made here, is
#                           the run's scratch folder: a process that has a file of it
#                           open is the run's as well (one that dropped the mark), and the
#                           folder is removed at the end
#   run_step STEP CMD...    runs CMD as the run's step STEP (words for the stop, "the
#                           build"), in the background so that a signal is taken at
#                           once, with the script's standard input; returns its status
#   run_events_open         first: opens the pipe (no file: TMPDIR is not needed) on which
#                           watched processes report, and starts the run's clock, which
#                           ticks on it every second
#   run_report NAME CMD... [REDIRECTION...] &
#                           starts CMD watched, as a job of the script's that reports
#                           its start and its end; the caller then calls
#   run_await_start NAME    which sets run_pid_NAME to CMD's pid and run_job_NAME to the
#                           job's (NAME: a word of letters)
#   run_await NAME...       waits until one of the named watched processes has ended; sets
#                           run_ended to its NAME, and run_status_NAME to its exit status,
#                           or to "lost" when the job that watched it ended without a word
#                           (killed: the clock finds it so); with run_within=SECONDS in
#                           front, returns 1 once that long has passed without such an end
#                           (run_ended empty). At each tick it runs the command run_on_tick
#                           names, if any
#   run_stop NAME           ends CMD: SIGUSR1 to run_job_NAME, which sends it SIGTERM, after
#                           3 s SIGKILL (and SIGCONT to the job, in case it was stopped)
#   end_run_processes [PID...]
#                           ends every process of the run but the script, its guard, the
#                           PIDs given and what they run: SIGTERM, after 3 s SIGKILL; sets
#                           run_ended_pids to those it found
#
# Every process is found by its mark (or its files in the scratch folder), not by its
# parent: what a killed step leaves, and what a library starts and leaves running, is found
# as well. A process that clears its environment (sudo) and has no file of the folder open
# is not.

run_step_name="the start"
run_script="${BASH_SOURCE[-1]}"
[ ! -L "$run_script" ] || run_script="$(readlink -f "$run_script")"
run_script="${run_script##*/}"
run_folder=""

run_processes_begin() {
  run_mark="ZORVEL_RUN_$$_${RANDOM}${RANDOM}"
  run_folder="${1-}"
  [ -z "$run_folder" ] || { rm -rf "$run_folder" && mkdir -p "$run_folder"; }
  # The guard gets SIGTERM when the script ends, however it ends (a parent-death signal),
  # and ends what is left. It starts before the mark is set, so that it has none, and in a
  # session of its own, so that a signal to the script's process group spares it.
  setpriv --pdeathsig TERM -- setsid "$BASH" -c '
    . "$1"; run_mark="$2" run_script="$3" run_folder="$5"
    trap "end_run_processes; [ -z \"\$run_folder\" ] || rm -rf \"\$run_folder\"; exit 0" TERM
    trap "exit 0" USR1
    trap "" HUP INT
    [ "$PPID" = "$4" ] || kill -TERM "$$" # the script ended before the signal was set
    exec {wait_fd}<> <(:)
    wait "$!" # the process behind the pipe, which has ended
    while :; do read -r -u "$wait_fd" || true; done' run-guard "${BASH_SOURCE[0]}" "$run_mark" "$run_script" "$$" \
    "$run_folder" </dev/null &
  run_guard=$!
  export "$run_mark=$run_script"
  trap run_processes_end EXIT
}

run_step() {
  run_step_name="$1"
  shift
  "$@" <&0 &
  local status=0
  wait "$!" || status=$?
  return $status
}

# Watched processes: each says on a pipe of the run's own when it has started and ended,
# and the script reads that pipe in order. (bash's wait -n passes over a job that ended
# before it was called, and a read with a timeout can abandon a trap that runs meanwhile;
# a plain read on a pipe does neither, and a signal interrupts it.) The clock's ticks on
# the same pipe wake the script, which then looks for a job killed before it could say
# that its process ended.
run_events_open() {
  # Both ends of a pipe of the shell's own: no open waits, and no reader ever sees an end.
  exec {run_events}<> <(:)
  run_ended_list=" "
  run_watched=" "
  run_clock_start
}

# The clock: a tick every second, from a subshell that runs no program (it waits on a pipe
# that nothing writes) and holds nothing of the script's but the events pipe. It ends at
# SIGUSR1, and by itself once the script has ended (it has another parent then).
run_clock_start() {
  (
    trap 'exit 0' USR1
    for fd in /proc/self/fd/*; do
      fd="${fd##*/}"
      [ "$fd" -le 2 ] || [ "$fd" = "$run_events" ] || eval "exec $fd>&-" 2>/dev/null || true
    done
    exec {never}<> <(:)
    while :; do
      read -r -t 1 -u "$never" _ || true
      read -r stat </proc/self/stat || exit 0
      stat="${stat##*) }"
      stat="${stat#* }"
      [ "${stat%% *}" = "$$" ] || exit 0
      echo tick >&"$run_events" || exit 0
    done
  ) </dev/null >/dev/null 2>&1 &
  run_clock=$!
}

run_report() {
  local name="$1" status=0 i
  shift
  "$@" <&0 {run_events}<&- &
  echo "started $name $!" >&"$run_events"
  # SIGUSR1: the process is ended, also one that ignores SIGTERM.
  # Each signal only while it is the job's own child: once reaped, its pid may be another's.
  trap '! run_own_child "$!" || kill -TERM "$!" 2>/dev/null || true
        for ((i = 0; i < 30; i++)); do run_own_child "$!" || break; sleep 0.1; done
        ! run_own_child "$!" || kill -KILL "$!" 2>/dev/null || true' USR1
  # A trap interrupts wait: wait again until the process has ended, then take its status
  # (without the shell's words on a signal that ended it).
  while { wait "$!"; } 2>/dev/null; run_own_child "$!"; do :; done
  { wait "$!"; } 2>/dev/null || status=$?
  echo "ended $name $status" >&"$run_events"
}

run_await_start() {
  local pid="run_pid_$1"
  run_ended_list="${run_ended_list// $1 / }"
  printf -v "run_job_$1" %s "$!"
  unset "$pid"
  run_watched+="$1 "
  until [ -n "${!pid-}" ] || [[ $run_ended_list == *" $1 "* ]]; do run_next_event; done
}

run_next_event() {
  local kind name value
  read -r kind name value <&"$run_events"
  case "$kind" in
    started) printf -v "run_pid_$name" %s "$value" ;;
    ended) run_ended_with "$name" "$value" ;;
    tick)
      run_look_for_lost
      [ -z "${run_on_tick-}" ] || "$run_on_tick" ;;
    gone) [[ $run_ended_list == *" $name "* ]] || run_ended_with "$name" lost ;;
  esac
}

# NAME ended with STATUS.
run_ended_with() {
  local pid="run_pid_$1"
  printf -v "run_status_$1" %s "$2"
  [ -n "${!pid-}" ] || printf -v "$pid" %s ""
  run_ended_list+="$1 "
  run_watched="${run_watched// $1 / }"
}

# A watched job that has ended: whatever it wrote is on the pipe already, so a word put
# behind it, read back with no end of the job's process read before, says that the job
# was killed before it could write one.
run_look_for_lost() {
  local name job
  for name in $run_watched; do
    job="run_job_$name"
    run_own_child "${!job}" && continue
    run_watched="${run_watched// $name / }"
    echo "gone $name" >&"$run_events"
  done
}

run_stop() {
  local job="run_job_$1"
  run_own_child "${!job}" || return 0
  kill -USR1 "${!job}" 2>/dev/null || true
  kill -CONT "${!job}" 2>/dev/null || true
}

run_await() {
  local name until="" now
  [ -z "${run_within-}" ] || until=$((${EPOCHREALTIME//[!0-9]/} + run_within * 1000000))
  while :; do
    for name in "$@"; do
      [[ $run_ended_list == *" $name "* ]] && { run_ended="$name"; return 0; }
    done
    now="${EPOCHREALTIME//[!0-9]/}"
    [ -z "$until" ] || [ "$now" -lt "$until" ] || { run_ended=""; return 1; }
    run_next_event
  done
}

# The pids of the run's processes: those that carry the mark (grep runs without it, and
# the shell's subshells, forks that have not run a program, have the environment the
# script started with, which has none), and those that have a file of the scratch folder
# open.
run_marked_pids() {
  local file pattern
  env -u "$run_mark" grep -lzxF -- "$run_mark=$run_script" /proc/[0-9]*/environ 2>/dev/null |
    while IFS= read -r file; do
      file="${file#/proc/}"
      echo "${file%/environ}"
    done
  [[ $run_folder == /?* ]] || return 0
  # The folder as a pattern that matches it alone, whatever characters its path holds.
  pattern="$(printf '%s' "$run_folder" | sed 's/[][*?\\]/\\&/g')"
  [ -n "$pattern" ] || return 0
  find /proc/[0-9]*/fd -maxdepth 1 -lname "$pattern/*" -printf '%h\n' 2>/dev/null | cut -d/ -f3 | sort -u
}

# Whether PID is a process that has not ended (a zombie has).
run_process_alive() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat="${stat##*) }"
  [ "${stat%% *}" != Z ]
}

# Whether PID is run by one of the processes PIDS (" PID... "): a child of one, or of its
# child, and so on.
run_run_by() {
  local pid="$1" stat
  while [ "$pid" -gt 1 ]; do
    read -r stat 2>/dev/null <"/proc/$pid/stat" || return 1
    stat="${stat##*) }"
    stat="${stat#* }"
    pid="${stat%% *}"
    [[ $2 != *" $pid "* ]] || return 0
  done
  return 1
}

# Whether PID is a child of this shell that has not ended. A job's pid is no longer its
# own once the shell has reaped it (jobs -p still lists a job that ended a moment ago):
# another process may have it by now.
run_own_child() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat="${stat##*) }"
  [ "${stat%% *}" != Z ] || return 1
  stat="${stat#* }"
  [ "${stat%% *}" = "$BASHPID" ]
}

# SIGTERM, then SIGKILL, to every process of the run but the script, the guard, the PIDs
# given and what they run (a reader's helper command), and to the script's own background
# jobs (one forked a moment ago may not carry the mark yet), until two looks 0.1 s apart
# find none: a process forked in the moment of a look is found by the next. At the
# script's end, with nothing of its own running, one look does (run_looks=1).
end_run_processes() {
  local keep=" $$ $BASHPID ${run_guard-} ${run_clock-} $* " pid pids round quiet=0 signal=TERM
  run_ended_pids=""
  for ((round = 0; ; round++)); do
    [ "$round" -lt 30 ] || signal=KILL
    pids=()
    for pid in $(jobs -p); do
      [[ $keep == *" $pid "* ]] || ! run_own_child "$pid" || pids+=("$pid")
    done
    for pid in $(run_marked_pids); do
      [[ $keep == *" $pid "* ]] || ! run_process_alive "$pid" || { [ $# -gt 0 ] && run_run_by "$pid" " $* "; } ||
        pids+=("$pid")
    done
    if [ ${#pids[@]} -eq 0 ]; then
      quiet=$((quiet + 1))
      [ "$quiet" -lt "${run_looks:-2}" ] || break
    else
      quiet=0
      for pid in "${pids[@]}"; do [[ " $run_ended_pids " == *" $pid "* ]] || run_ended_pids+="${run_ended_pids:+ }$pid"; done
      kill -"$signal" "${pids[@]}" 2>/dev/null || true
      kill -CONT "${pids[@]}" 2>/dev/null || true # a stopped process takes SIGTERM only when it goes on
    fi
    sleep 0.1
  done
  return 0
}

# The script's end: what its run left ends, the scratch folder goes, then the guard. Once
# only. Stopped while the run began (the folder made, the guard not yet known), the folder
# goes all the same.
run_processes_end() {
  if [ -z "${run_guard-}" ]; then
    [ -z "$run_folder" ] || rm -rf "$run_folder"
    return 0
  fi
  trap '' HUP INT TERM
  run_looks=1 end_run_processes
  if [ -n "${run_clock-}" ] && run_own_child "$run_clock"; then
    kill -USR1 "$run_clock" 2>/dev/null || true
    kill -CONT "$run_clock" 2>/dev/null || true
    wait "$run_clock" 2>/dev/null || true
  fi
  [ -z "$run_folder" ] || rm -rf "$run_folder"
  ! run_own_child "$run_guard" || kill -USR1 "$run_guard" 2>/dev/null || true
  wait "$run_guard" 2>/dev/null || true
  run_guard=""
  return 0
}

run_stopped() {
  trap '' HUP INT TERM
  [ -z "${run_mark-}" ] || end_run_processes
  echo "$run_script: stopped by SIG$1 during $run_step_name; the run's processes are ended" >&2 || true
  run_processes_end
  exit $((128 + $2))
}

# Set once every function they call is defined: a stop in the script's first moments is
# taken as any other. Stopped before run_processes_begin, the script has started nothing.
trap 'run_stopped HUP 1' HUP
trap 'run_stopped INT 2' INT
trap 'run_stopped TERM 15' TERM
