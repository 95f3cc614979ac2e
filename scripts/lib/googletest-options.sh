# Sourced by run-suite.sh: googletest's options as googletest 1.12 reads them, from the
# command line, a --gtest_flagfile and the environment.
#
#   gtest_check_options ARG...   refuses (usage.sh) each --gtest_ option of ARG... that
#                                googletest does not know, or whose value it would not take
#                                (it would print its help and run nothing), also each line
#                                of a --gtest_flagfile, and a flag file it cannot read (it
#                                would abort); other words are left to the caller
#   gtest_effective NAME ARG...  the value googletest runs with for its option NAME (bool
#                                options as 1 or 0), after the command line ARG... and the
#                                environment (GTEST_<NAME>)
#   gtest_report PROGRAM ARG...  sets gtest_report_format and gtest_report_path to the
#                                report that googletest, run as PROGRAM with ARG..., would
#                                write (--gtest_output, its variables GTEST_OUTPUT and
#                                XML_OUTPUT_FILE): both empty when none is asked for, the
#                                path empty when googletest writes none of the format
#                                asked for (only xml and json)
#   gtest_sharding               whether the environment asks googletest to shard the run
#                                (GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX): true where
#                                googletest would run a part of the tests, or would refuse
#                                the variables' values; false where neither is set or
#                                both are -1 (googletest's value for one not set), or
#                                where they name the one shard of one

# The options googletest parses, by the kind of value each takes.
declare -A gtest_option_kind=(
  [also_run_disabled_tests]=bool [break_on_failure]=bool [catch_exceptions]=bool
  [color]=text [death_test_style]=text [death_test_use_fork]=bool [fail_fast]=bool
  [filter]=text [internal_run_death_test]=text [list_tests]=bool [output]=text
  [brief]=bool [print_time]=bool [print_utf8]=bool [random_seed]=number [repeat]=number
  [recreate_environments_when_repeating]=bool [shuffle]=bool [stack_trace_depth]=number
  [stream_result_to]=text [throw_on_failure]=bool)
# Defaults other than false or empty, and the options the environment does not set.
declare -A gtest_option_default=([catch_exceptions]=1 [color]=auto [filter]='*' [print_time]=1
  [print_utf8]=1 [repeat]=1 [stack_trace_depth]=100)
gtest_options_without_variable=" list_tests internal_run_death_test "

# The whole number googletest reads from TEXT (strtol to the end, within 32 bits), or
# status 1.
gtest_int32() {
  local text="$1" sign="" digits max=2147483647
  [ -n "$text" ] || { echo 0; return 0; } # strtol takes the empty text whole, as 0
  text="${text#"${text%%[![:space:]]*}"}"
  case "$text" in [+-]*) sign="${text:0:1}" text="${text:1}" ;; esac
  [[ $text =~ ^[0-9]+$ ]] || return 1
  digits="${text#"${text%%[!0]*}"}"
  [ ${#digits} -le 10 ] || return 1
  [ "$sign" != - ] || max=2147483648
  [ "$((10#${digits:-0}))" -le "$max" ] || return 1
  echo "$sign$((10#${digits:-0}))"
}

# Sets gtest_fault to why googletest would not take ARG as one of its options, or to
# nothing.
gtest_option_fault() {
  local arg="$1" name
  name="${arg#--gtest_}"
  name="${name%%=*}"
  gtest_fault=""
  if [[ $arg != --gtest_* ]] || [ -z "$name" ] || [ -z "${gtest_option_kind[$name]-}" ]; then
    gtest_fault="\"$arg\" is no option of googletest"
  elif [[ $arg != *=* ]]; then
    [ "${gtest_option_kind[$name]}" = bool ] || gtest_fault="$arg needs a value: --gtest_$name=VALUE"
  elif [ "${gtest_option_kind[$name]}" = number ] && ! gtest_int32 "${arg#*=}" >/dev/null; then
    gtest_fault="$arg: googletest takes a whole number from -2147483648 to 2147483647 there"
  fi
}

gtest_check_options() {
  local arg file line n
  for arg in "$@"; do
    case "$arg" in
      --gtest_flagfile=*)
        file="${arg#*=}"
        [ -f "$file" ] && [ -r "$file" ] || refuse "$arg: googletest cannot read the flag file \"$file\""
        n=0
        while IFS= read -r line || [ -n "$line" ]; do
          n=$((n + 1))
          [ -n "$line" ] || continue
          gtest_option_fault "$line"
          [ -z "$gtest_fault" ] || refuse "$file, line $n: $gtest_fault"
        done <"$file" ;;
      --gtest_*)
        gtest_option_fault "$arg"
        [ -z "$gtest_fault" ] || refuse "$gtest_fault" ;;
    esac
  done
}

# Sets gtest_option_list to googletest's options among ARG..., in the order googletest
# takes them: the lines of a --gtest_flagfile in its place.
gtest_list_options() {
  local arg line
  gtest_option_list=()
  for arg in "$@"; do
    case "$arg" in
      --gtest_flagfile=*)
        while IFS= read -r line || [ -n "$line" ]; do
          [ -z "$line" ] || gtest_option_list+=("$line")
        done <"${arg#*=}" ;;
      --gtest_*) gtest_option_list+=("$arg") ;;
    esac
  done
}

gtest_effective() {
  local name="$1" kind value="" variable line
  shift
  kind="${gtest_option_kind[$name]}"
  value="${gtest_option_default[$name]-}"
  [ "$kind" != bool ] || value="${value:-0}"
  variable="GTEST_${name^^}"
  if [ "$name" = fail_fast ] && [ -n "${TESTBRIDGE_TEST_RUNNER_FAIL_FAST+set}" ]; then
    [ "$TESTBRIDGE_TEST_RUNNER_FAIL_FAST" = 1 ] && value=1 || value=0
  fi
  if [ "$name" = filter ] && [ -n "${TESTBRIDGE_TEST_ONLY+set}" ]; then value="$TESTBRIDGE_TEST_ONLY"; fi
  if [ "$name" = output ] && [ -n "${XML_OUTPUT_FILE+set}" ]; then value="xml:$XML_OUTPUT_FILE"; fi
  if [[ $gtest_options_without_variable != *" $name "* ]] && [ -n "${!variable+set}" ]; then
    case "$kind" in
      bool) [ "${!variable}" = 0 ] && value=0 || value=1 ;; # anything but 0 is true
      number) value="$(gtest_int32 "${!variable}")" || value="${gtest_option_default[$name]:-0}" ;;
      text) value="${!variable}" ;;
    esac
  fi
  gtest_list_options "$@"
  for line in "${gtest_option_list[@]}"; do
    case "$line" in
      "--gtest_$name") value=1 ;;
      "--gtest_$name="*)
        line="${line#*=}"
        case "$kind" in
          bool) case "$line" in 0* | f* | F*) value=0 ;; *) value=1 ;; esac ;;
          number) value="$(gtest_int32 "$line")" ;;
          text) value="$line" ;;
        esac ;;
    esac
  done
  printf '%s\n' "$value"
}

# googletest takes the report's format from before the first colon, and its path after it
# as a file, or as a folder where it ends with "/", in which it writes PROGRAM.FORMAT or,
# where that is taken, the first free PROGRAM_N.FORMAT; with no colon, test_detail.FORMAT.
# A relative path is taken from the working directory.
gtest_report() {
  local program="$1" output base number=0
  shift
  output="$(gtest_effective output "$@")"
  gtest_report_format="${output%%:*}"
  gtest_report_path=""
  case "$gtest_report_format" in xml | json) ;; *) return 0 ;; esac
  if [[ $output != *:* ]]; then
    gtest_report_path="${PWD%/}/test_detail.$gtest_report_format"
    return 0
  fi
  gtest_report_path="${output#*:}"
  [[ $gtest_report_path == /* ]] || gtest_report_path="${PWD%/}/$gtest_report_path"
  if [[ $gtest_report_path == */ ]]; then
    base="$gtest_report_path${program##*/}"
    gtest_report_path="$base.$gtest_report_format"
    while [ -e "$gtest_report_path" ]; do
      number=$((number + 1))
      gtest_report_path="${base}_$number.$gtest_report_format"
    done
  fi
}

gtest_sharding() {
  local total index
  [ -n "${GTEST_TOTAL_SHARDS+set}" ] || [ -n "${GTEST_SHARD_INDEX+set}" ] || return 1
  # googletest takes a variable that is not set as -1.
  total="$(gtest_int32 "${GTEST_TOTAL_SHARDS--1}")" || return 0
  index="$(gtest_int32 "${GTEST_SHARD_INDEX--1}")" || return 0
  ! { [ $((total)) = -1 ] && [ $((index)) = -1 ]; } && ! { [ $((total)) = 1 ] && [ $((index)) = 0 ]; }
}
