#!/usr/bin/env bash
# scripts/install-deps.sh against stubs of dpkg-query, apt-get, sudo and id, which are all
# it finds on PATH besides the plain tools it uses: a table of cases, from every package
# installed (apt is not called) through packages dpkg does not know or knows as removed
# (apt is asked for exactly those) to each step that fails (the last line names the step,
# gives the cause as the stub gave it and what to do; exit status 1).
#   install_deps_test.sh SOURCE_DIR
# Runs in a scratch directory, in the folder install-deps/ made afresh.
set -euo pipefail
src="$1"
fail() { echo "install_deps_test: $*" >&2; exit 1; }
rm -rf install-deps && mkdir install-deps && cd install-deps

# The stubs. dpkg-query answers as the real one does: a line in the given format for each
# package it knows (STUB_STATUS: "PACKAGE=STATUS ...", any other installed), "no packages
# found matching" on standard error for one it does not know (STUB_UNKNOWN), and then exit
# status 1; with STUB_DPKG_FAILS, an error of its database and exit status 2.
mkdir stubs
cat >stubs/dpkg-query <<'STUB'
#!/bin/bash
[ "$1" = -W ] && [[ $2 == -f=* ]] || { echo "dpkg-query stub: unexpected $*" >&2; exit 2; }
format="${2#-f=}" status=0
shift 2
if [ -n "$STUB_DPKG_FAILS" ]; then
  echo "dpkg-query: error: parsing file '/var/lib/dpkg/status' near line 7: missing 'Package' field" >&2
  exit 2
fi
for p in "$@"; do
  if [[ " $STUB_UNKNOWN " == *" $p "* ]]; then
    echo "dpkg-query: no packages found matching $p" >&2
    status=1
    continue
  fi
  state=installed
  for s in $STUB_STATUS; do [ "${s%%=*}" != "$p" ] || state="${s#*=}"; done
  case "$state" in installed) abbrev="ii " ;; config-files) abbrev="rc " ;; *) abbrev="un " ;; esac
  line="${format//'${db:Status-Status}'/$state}"
  line="${line//'${db:Status-Abbrev}'/$abbrev}"
  printf "${line//'${Package}'/$p}"
done
exit $status
STUB
# apt-get logs its call (less the -o options) in calls, "sudo" first when sudo ran it and
# "[asks]" last when it may ask questions; writes status lines on its APT::Status-Fd among
# text of its own; fails where STUB_APT_FAILS names the command.
cat >stubs/apt-get <<'STUB'
#!/bin/bash
args=() fd=""
while [ $# -gt 0 ]; do
  case "$1" in
    -o) [[ $2 != APT::Status-Fd=* ]] || fd="${2#*=}"; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
echo "${STUB_VIA_SUDO:+sudo }apt-get ${args[*]}$([ "${DEBIAN_FRONTEND-}" = noninteractive ] || echo ' [asks]')" >>"$STUB_CALLS"
echo "Reading package lists..."
if [ "${STUB_APT_FAILS-}" = "${args[0]}" ]; then
  case "${args[0]}" in
    update) echo "E: The repository 'http://deb.debian.org/debian bookworm Release' does not have a Release file." >&2 ;;
    install) echo "E: Unable to locate package ${args[-1]}" >&2 ;;
  esac
  exit 100
fi
[ -z "$fd" ] || case "${args[0]}" in
  update) echo "dlstatus:1:100.0000:Retrieving file 1 of 1" >&"$fd" ;;
  install) echo "dlstatus:1:0.0000:Retrieving file 1 of 1" >&"$fd"
           echo "pmstatus:${args[-1]}:amd64:50.0000:Unpacking ${args[-1]} (amd64)" >&"$fd" ;;
esac
echo "W: a warning of apt's" >&2
STUB
# sudo runs what it is given, with VAR=VALUE words as the real one takes them, or refuses
# where STUB_SUDO_REFUSES is set.
cat >stubs/sudo <<'STUB'
#!/bin/bash
[ -z "$STUB_SUDO_REFUSES" ] || { echo "sudo: a password is required" >&2; exit 1; }
exec env STUB_VIA_SUDO=1 "$@"
STUB
cat >stubs/id <<'STUB'
#!/bin/bash
[ "$1" = -u ] && echo "${STUB_UID:-0}"
STUB
chmod +x stubs/*
tools=(bash env dirname basename readlink sed grep tail paste mktemp rm cat true)

# check NAME STATUS CALLS LAST [LINE] -- [VAR=VALUE...]: with the stubs' settings VAR=VALUE
# (STUB_MISSING: the stubs left off PATH; STUB_UID: the user id, 0 by default),
# install-deps.sh exits with STATUS, makes the apt calls CALLS (";" between them), its last
# line matches LAST and, given, one line matches LINE (regexes); it leaves no file behind.
check() {
  local name="$1" want_status="$2" want_calls="$3" want_last="$4" want_line="" status=0 calls last tool
  shift 4
  [ "$1" = -- ] || { want_line="$1"; shift; }
  shift
  local case="$PWD/case-${name// /-}" STUB_MISSING=""
  [ $# -eq 0 ] || local "$@"
  mkdir -p "$case/bin" "$case/tmp" && : >"$case/calls"
  for tool in "${tools[@]}"; do ln -s "$(type -P "$tool")" "$case/bin/"; done
  for tool in dpkg-query apt-get sudo id; do
    [[ " $STUB_MISSING " == *" $tool "* ]] || ln -s "$PWD/stubs/$tool" "$case/bin/"
  done
  env -i PATH="$case/bin" TMPDIR="$case/tmp" STUB_CALLS="$case/calls" "$@" \
    "$src/scripts/install-deps.sh" >"$case/out" 2>&1 </dev/null || status=$?
  calls="$(paste -sd';' "$case/calls")"
  last="$(tail -n 1 "$case/out")"
  if [ "$status" != "$want_status" ] || [ "$calls" != "$want_calls" ] || ! [[ $last =~ ^$want_last$ ]] ||
    { [ -n "$want_line" ] && ! grep -qE "^$want_line$" "$case/out"; } || [ -n "$(ls -A "$case/tmp")" ]; then
    cat "$case/out"
    ls -A "$case/tmp"
    fail "$name: exit status $status, apt calls \"$calls\", last line \"$last\"; expected $want_status, \"$want_calls\", \"$want_last\"${want_line:+ and a line \"$want_line\"}, no file left"
  fi
  echo "$name: $status${calls:+, $calls}${last:+, $last}"
}
update="apt-get update"
install="apt-get install -y --no-install-recommends"
again="then (run )?the command again"
progress="install-deps: unpacking and setting up: 50% \(Unpacking softhsm2 \(amd64\)\)"

check "all installed" 0 "" "" --
check "one unknown to dpkg" 0 "$update;$install softhsm2" "install-deps: installed softhsm2" "$progress" -- \
  STUB_UNKNOWN=softhsm2
check "some known but not installed" 0 "$update;$install libgtest-dev valgrind rsyslog" \
  "install-deps: installed libgtest-dev valgrind rsyslog" -- \
  STUB_STATUS="rsyslog=config-files libgtest-dev=not-installed valgrind=half-installed"
check "not root, through sudo" 0 "sudo $update;sudo $install softhsm2" "install-deps: installed softhsm2" -- \
  STUB_UNKNOWN=softhsm2 STUB_UID=1000
check "no dpkg-query" 1 "" "install-deps: the query of the installed packages failed: no dpkg-query on this machine, .*" -- \
  STUB_MISSING=dpkg-query
check "dpkg-query fails" 1 "" \
  "install-deps: the query of the installed packages \(dpkg-query\) failed: dpkg-query: error: parsing file '/var/lib/dpkg/status' near line 7: missing 'Package' field; mend dpkg's database .*, $again" -- \
  STUB_DPKG_FAILS=1
check "no apt-get" 1 "" "install-deps: the install of softhsm2 failed: no apt-get on this machine; .*, $again" -- \
  STUB_UNKNOWN=softhsm2 STUB_MISSING=apt-get
check "not root, no sudo" 1 "" "install-deps: the install of softhsm2 failed: not root, and no sudo on this machine; .*$again" -- \
  STUB_UNKNOWN=softhsm2 STUB_UID=1000 STUB_MISSING=sudo
check "not root, sudo refuses" 1 "" \
  "install-deps: becoming root through sudo failed: sudo: a password is required; run scripts/install-deps.sh as root, .*, $again" -- \
  STUB_UNKNOWN=softhsm2 STUB_UID=1000 STUB_SUDO_REFUSES=1
check "update fails" 1 "$update" \
  "install-deps: the package index update \(apt-get update\) failed: The repository 'http://deb.debian.org/debian bookworm Release' does not have a Release file; check the network .*, $again" -- \
  STUB_UNKNOWN=softhsm2 STUB_APT_FAILS=update
check "install fails" 1 "$update;$install softhsm2" \
  "install-deps: the install of softhsm2 \(apt-get install\) failed: Unable to locate package softhsm2; .*, $again" -- \
  STUB_UNKNOWN=softhsm2 STUB_APT_FAILS=install
echo "install_deps_test: every case as expected"
