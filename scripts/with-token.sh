#!/usr/bin/env bash
# Runs a command against fresh SoftHSM2 tokens of its own: provisions N tokens (default 1)
# in DIR with the default PINs, exports SOFTHSM2_CONF, ZORVEL_TEST_USER_PIN and
# ZORVEL_TEST_TOKENS (N), adds the stand-in's valgrind suppressions to VALGRIND_OPTS, and
# runs COMMAND in the folder it was called from, as env and timeout do. Under a locale that
# the machine does not have, the provisioning runs with LC_ALL=C (lib/locale.sh), and
# COMMAND with the caller's locale.
set -euo pipefail
# This script's folder, also where it is started through a symbolic link to it.
self="${BASH_SOURCE[0]}"
[ ! -L "$self" ] || self="$(readlink -f "$self")"
here="$(cd "$(dirname "$self")" && pwd -P)"
. "$here/lib/locale.sh"
. "$here/lib/usage.sh"
script_usage="usage: with-token.sh DIR [--tokens N] -- COMMAND [ARG...]"
case "${1:-}" in
  --help | -h) answer_help ;;
  '' | -*) refuse "the first argument must be the folder DIR" ;;
esac
dir="$1"; shift
tokens=1
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  case "$1" in
    --help | -h) answer_help ;;
    --tokens)
      [ $# -ge 2 ] || refuse "--tokens needs a number"
      case "$2" in '' | *[!0-9]*) refuse "--tokens needs a number, got \"$2\"" ;; esac
      tokens="$2"; shift 2 ;;
    -*) refuse "unknown option \"$1\"" ;;
    *) refuse "no -- before the COMMAND \"$1\"" ;;
  esac
done
[ "${1:-}" = "--" ] && shift
[ $# -gt 0 ] || refuse "no COMMAND after --"

"$here/provision-token.sh" --dir "$dir" --tokens "$tokens" >/dev/null
export SOFTHSM2_CONF="$(cd "$dir" && pwd)/softhsm2.conf"
export ZORVEL_TEST_USER_PIN="${ZORVEL_USER_PIN:-1234}"
export ZORVEL_TEST_TOKENS="$tokens"
# For a COMMAND run under valgrind: what memcheck cannot see inside the stand-in's namespace,
# and stacks deep enough for the suppressions to see where a call came from.
export VALGRIND_OPTS="${VALGRIND_OPTS:+$VALGRIND_OPTS }--suppressions=$here/valgrind-standin.supp --num-callers=50"
exec "${caller_locale[@]}" "$@"
