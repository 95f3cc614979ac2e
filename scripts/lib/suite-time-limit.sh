# Sourced by run-suite.sh, after run-processes.sh: the time limit of a step of p11suite's
# run. A step (p11suite's start, a test, a test case's set-up or tear-down) that has not
# ended within ZORVEL_TEST_TIMEOUT seconds (default 300; 0: no limit) ends p11suite.
#
#   time_limit_setting      sets time_limit to ZORVEL_TEST_TIMEOUT's seconds, or refuses
#                           (usage.sh) a value that is no whole number of 0 or more
#   time_limit_start PROGRESS READER...
#                           from now on, at each tick of the run's clock, p11suite is
#                           ended (run_stop suite) once the step that the file PROGRESS
#                           names (suite-output.awk's progress: "<n> <iteration> <step>",
#                           rewritten at each step; none yet: the start) has lasted
#                           time_limit seconds. Output waiting in the standard input of
#                           one of the processes READER... (pids), which is not stopped,
#                           is not p11suite's delay but that reader's, held by the caller
#                           (a pager, a paused terminal): the step's time starts again
#   time_limit_stop         no more checks; time_limit_hit holds what the limit ended
#                           ("<iteration> <step>"), or nothing
#   time_limit_facts FACTS  adds to FACTS (suite-verdict.awk's) that the run was stopped
#                           and, unexpected, what the limit ended, if it did

time_limit_setting() {
  local digits
  time_limit="${ZORVEL_TEST_TIMEOUT:-300}"
  [[ $time_limit =~ ^[0-9]+$ ]] ||
    refuse "ZORVEL_TEST_TIMEOUT must be a whole number of seconds, 0 for no limit, not \"$time_limit\""
  digits="${time_limit#"${time_limit%%[!0]*}"}"
  # Past 12 digits (31,000 years), no limit.
  [ "${#digits}" -le 12 ] || digits=0
  time_limit=$((10#${digits:-0}))
}

time_limit_start() {
  time_limit_progress="$1"
  shift
  time_limit_readers=("$@")
  time_limit_step=""
  time_limit_since="${EPOCHREALTIME//[!0-9]/}"
  time_limit_hit=""
  [ "$time_limit" = 0 ] || run_on_tick=time_limit_tick
}

time_limit_stop() { run_on_tick=""; }

time_limit_tick() {
  local step="" now
  read -r step 2>/dev/null <"$time_limit_progress" || true # gone once a stop has removed the run's folder
  now="${EPOCHREALTIME//[!0-9]/}"
  if [ "$step" != "$time_limit_step" ]; then
    time_limit_step="$step"
    time_limit_since="$now"
    return 0
  fi
  [ $((now - time_limit_since)) -ge $((time_limit * 1000000)) ] || return 0
  if time_limit_output_waits; then
    time_limit_since="$now"
    return 0
  fi
  time_limit_hit="${step#* }"
  [ -n "$time_limit_hit" ] || time_limit_hit="1 the start of p11suite"
  echo "run-suite.sh: ${time_limit_hit#* } gave no result within $time_limit s (ZORVEL_TEST_TIMEOUT); p11suite is ended" >&2
  run_stop suite
  time_limit_stop
}

# Whether a reader that is not stopped has bytes waiting in its standard input (FIONREAD on
# the pipe, opened without waiting for a writer).
time_limit_output_waits() {
  perl -MFcntl -e 'for my $pid (@ARGV) {
      open(my $stat, "<", "/proc/$pid/stat") or next;
      next unless <$stat> =~ /\) ([^Tt])/;
      sysopen(my $pipe, "/proc/$pid/fd/0", O_RDONLY | O_NONBLOCK) or next;
      my $count = pack("L", 0);
      exit 0 if ioctl($pipe, 0x541B, $count) && unpack("L", $count) > 0;
    }
    exit 1' "${time_limit_readers[@]}"
}

time_limit_facts() {
  [ -n "$time_limit_hit" ] || return 0
  {
    echo "stopped ${time_limit_hit%% *} by the time limit"
    echo "unexpected ${time_limit_hit%% *} ${time_limit_hit#* } gave no result within $time_limit s" \
      "(ZORVEL_TEST_TIMEOUT); p11suite was ended"
  } >>"$1"
}
