#!/usr/bin/env bash
# Creates SoftHSM2 tokens in a folder of their own and prints the settings to use them.
# DIR (default ./token-home, or ZORVEL_TOKEN_DIR) gets softhsm2.conf and a fresh token
# store (a token store there before is removed). Token i (0-based) is labelled
# "zorvel<i>"; all share the user PIN (default 1234, or ZORVEL_USER_PIN) and the SO PIN
# (default 12345678, or ZORVEL_SO_PIN). Prints the SOFTHSM2_CONF setting to use them.
set -euo pipefail

dir="${ZORVEL_TOKEN_DIR:-$PWD/token-home}"
tokens=1
pin="${ZORVEL_USER_PIN:-1234}"
so_pin="${ZORVEL_SO_PIN:-12345678}"
# This script's folder, also where it is started through a symbolic link to it.
self="${BASH_SOURCE[0]}"
[ ! -L "$self" ] || self="$(readlink -f "$self")"
. "$(dirname "$self")/lib/usage.sh"
script_usage="usage: provision-token.sh [--dir DIR] [--tokens N] [--pin PIN] [--so-pin PIN]"
while [ $# -gt 0 ]; do
  is_help "$1" && answer_help
  case "$1" in
    --dir | --tokens | --pin | --so-pin) [ $# -ge 2 ] || refuse "$1 needs a value" ;;
    *) refuse "unknown option \"$1\"" ;;
  esac
  case "$1" in
    --dir) dir="$2" ;;
    --tokens) tokens="$2"
      case "$tokens" in '' | *[!0-9]*) refuse "--tokens needs a number, got \"$tokens\"" ;; esac ;;
    --pin) pin="$2" ;;
    --so-pin) so_pin="$2" ;;
  esac
  shift 2
done

command -v softhsm2-util >/dev/null || { echo "provision-token.sh: softhsm2-util not found (apt-get install softhsm2)" >&2; exit 1; }

mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
rm -rf "$dir/tokens"
mkdir -p "$dir/tokens"
cat > "$dir/softhsm2.conf" <<CONF
directories.tokendir = $dir/tokens
objectstore.backend = file
log.level = ERROR
slots.removable = false
CONF

export SOFTHSM2_CONF="$dir/softhsm2.conf"
for ((i = 0; i < tokens; i++)); do
  softhsm2-util --init-token --free --label "zorvel$i" --so-pin "$so_pin" --pin "$pin" >/dev/null
done
echo "SOFTHSM2_CONF=$SOFTHSM2_CONF"
