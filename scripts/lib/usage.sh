# Sourced by the scripts of scripts/ and by engine/bench/run.sh: how a script answers
# --help and a command line it refuses. The script sets script_usage, its one-line usage
# ("usage: NAME ..."), first.
#
#   print_help    the usage, then the script's header comment, on standard output
#   answer_help   print_help; exit 0
#   refuse WORDS  "NAME: WORDS" and the usage on standard error; exit 2
#   is_help ARG   whether ARG asks for help (--help or -h)
# The script is the file that bash read first, by the path bash found: $0 is the name alone
# where it was started as "bash NAME" with NAME found on PATH.

print_help() {
  echo "$script_usage"
  echo
  # The header comment: the lines after the first, up to the first that is not a comment.
  sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p}}' "${BASH_SOURCE[-1]}"
}

answer_help() {
  print_help
  exit 0
}

refuse() {
  echo "$(basename "$(readlink -f "${BASH_SOURCE[-1]}")"): $1" >&2
  echo "$script_usage" >&2
  exit 2
}

is_help() { [ "$1" = --help ] || [ "$1" = -h ]; }
