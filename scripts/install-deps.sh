#!/usr/bin/env bash
# Installs the Debian packages the build, the stand-in token and the tests need, with
# apt-get, as root or through sudo. Does nothing when they are all there already;
# otherwise names the missing ones, updates the package index and installs them, showing
# apt's progress a line per tenth of each stage, and apt's messages after each step.
# A step that fails (no dpkg or apt-get, not root and no sudo, the index update, the
# install) ends with one line that names it, gives the cause as the tool gave it and
# what to do; exit status 1. Takes no argument.
set -euo pipefail
# This script's folder, also where it is started through a symbolic link to it.
self="${BASH_SOURCE[0]}"
[ ! -L "$self" ] || self="$(readlink -f "$self")"
. "$(dirname "$self")/lib/usage.sh"
script_usage="usage: install-deps.sh"
if [ $# -gt 0 ]; then
  is_help "$1" && answer_help
  refuse "takes no argument, got \"$1\""
fi
packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev
  libssl-dev openssl libconfig-dev
  softhsm2 libsofthsm2 libp11-kit-dev
  valgrind
  rsyslog
  mawk util-linux
)

# fail STEP CAUSE WHAT_TO_DO: the line that ends a failed step; exit status 1.
fail() {
  echo "install-deps: $1 failed: ${2%.}; $3" >&2
  exit 1
}

# One query for all. dpkg-query lists each package it knows, installed or not (removed,
# its configuration kept, ...), and exits with 1 when it does not know one of them at all,
# as on a fresh machine; 2 is an error of its own.
command -v dpkg-query >/dev/null ||
  fail "the query of the installed packages" "no dpkg-query on this machine, which is no Debian system" \
    "install the equivalents of ${packages[*]} with its own package manager"
status=0
listed="$(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${packages[@]}" 2>&1)" || status=$?
[ "$status" -le 1 ] ||
  fail "the query of the installed packages (dpkg-query)" "$(tail -n 1 <<<"$listed")" \
    "mend dpkg's database (dpkg --audit tells what is wrong), then run the command again"
missing=()
for p in "${packages[@]}"; do
  [[ $'\n'"$listed"$'\n' == *$'\ninstalled '"$p"$'\n'* ]] || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0

what="the install of ${missing[*]}"
command -v apt-get >/dev/null ||
  fail "$what" "no apt-get on this machine" "install them with its package manager, then run the command again"
as_root=(env)
how="as root"
if [ "$(id -u)" != 0 ]; then
  command -v sudo >/dev/null ||
    fail "$what" "not root, and no sudo on this machine" \
      "run scripts/install-deps.sh as root (or install sudo), then the command again"
  as_root=(sudo)
  how="through sudo (it may ask for your password)"
fi
echo "install-deps: installing the missing packages with apt-get $how: ${missing[*]}"

messages="$(mktemp)"
trap 'rm -f "$messages"' EXIT
if [ "${as_root[0]}" = sudo ]; then
  sudo true 2>"$messages" ||
    fail "becoming root through sudo" "$(tail -n 1 "$messages")" \
      "run scripts/install-deps.sh as root, or as a user that sudo lets run apt-get, then the command again"
fi

# Reads apt's standard output, which carries its status lines (APT::Status-Fd):
# "dlstatus:FILE:PERCENT:TEXT" while it downloads, "pmstatus:PACKAGE:PERCENT:TEXT" while
# dpkg unpacks and sets up. Prints a line when a stage starts and at each further tenth of
# it; passes over the other lines (apt's own text, dpkg's).
show_progress() {
  local line stage shown_stage="" shown=-1 rest percent
  while IFS= read -r line; do
    case "$line" in
      dlstatus:*) stage="downloading" ;;
      pmstatus:*) stage="unpacking and setting up" ;;
      *) continue ;;
    esac
    rest="${line#*status:*:}"
    # PACKAGE may hold its architecture after a colon
    [[ $rest =~ ^[0-9] ]] || rest="${rest#*:}"
    percent="${rest%%[.:]*}"
    [[ $percent =~ ^[0-9]+$ ]] || continue
    [ "$stage" = "$shown_stage" ] || shown=-1
    [ $((percent / 10)) -gt "$shown" ] || continue
    shown=$((percent / 10)) shown_stage="$stage"
    echo "install-deps: $stage: $percent% (${rest#*:})"
  done
}

# run_apt STEP WHAT_TO_DO ARG...: apt-get ARG... as root, without questions (a package's
# configuration file that the machine changed is kept), its progress shown, its messages
# after it; a failure ends the script with apt's errors ("E: ..." lines) as the cause.
run_apt() {
  local step="$1" todo="$2" status=0 cause
  shift 2
  "${as_root[@]}" DEBIAN_FRONTEND=noninteractive apt-get -o APT::Status-Fd=1 \
    -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "$@" \
    </dev/null 2>"$messages" | show_progress || status=$?
  cat "$messages" >&2
  [ "$status" = 0 ] && return 0
  cause="$(sed -n 's/^E: //p' "$messages" | paste -sd';' - | sed 's/;/; /g')"
  [ -n "$cause" ] || cause="$(grep -v '^[[:space:]]*$' "$messages" | tail -n 1)" || true
  fail "$step" "${cause:-apt-get exited with status $status}" "$todo"
}

echo "install-deps: updating the package index (apt-get update)"
run_apt "the package index update (apt-get update)" \
  "check the network and the package sources (/etc/apt/sources.list, /etc/apt/sources.list.d/), then run the command again" \
  update
run_apt "$what (apt-get install)" \
  "mend what apt says above, or install them yourself (apt-get install ${missing[*]}), then run the command again" \
  install -y --no-install-recommends "${missing[@]}"
echo "install-deps: installed ${missing[*]}"
