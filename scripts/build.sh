#!/usr/bin/env bash
# Configures and builds one tree:
#   none     build/
#   asan     build-asan/     AddressSanitizer + UndefinedBehaviorSanitizer
#   ubsan    build-ubsan/    UndefinedBehaviorSanitizer, the tests against the stand-in only
#   release  build-release/  no sanitizer, CMAKE_BUILD_TYPE=Release (-O3 warns of what -O2 does not)
# The kind defaults to none. The options after it go to cmake --build: -t/--target TARGET...,
# -j/--parallel [N] (default: as many jobs as the machine has cores), --clean-first,
# --config CONFIG, -v/--verbose, and -- followed by options for ninja.
# Compiler warnings are errors with ZORVEL_WERROR=1, as CI builds; otherwise they are shown
# and the build goes on, so that a newer compiler's new warning does not stop a user's run.
# A second build of the same tree waits for the first to end. A clone whose path CMake or
# the loader cannot take (one that holds " \ ; # | < > :, a line break or unpaired square
# brackets) is refused before anything is built.
set -euo pipefail
# This script's folder, also where it is started through a symbolic link to it.
self="${BASH_SOURCE[0]}"
[ ! -L "$self" ] || self="$(readlink -f "$self")"
root="$(cd "$(dirname "$self")/.." && pwd -P)"
. "$root/scripts/lib/usage.sh"
script_usage="usage: build.sh [none|asan|ubsan|release] [cmake --build option...]"

kind=none
if [ $# -gt 0 ]; then
  is_help "$1" && answer_help
  case "$1" in -*) ;; *) kind="$1"; shift ;; esac
fi
case "$kind" in
  none) tree="$root/build" ;;
  asan|ubsan|release) tree="$root/build-$kind" ;;
  *) refuse "\"$kind\" is no kind of tree (none, asan, ubsan or release)" ;;
esac
# cmake --build refuses an option it does not know only after the tree is configured: the
# options are checked here first.
jobs=(-j"$(nproc)")
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  arg="${args[i]}"
  is_help "$arg" && answer_help
  case "$arg" in
    --) break ;;
    -t | --target)
      [[ "${args[i + 1]:-}" =~ ^[^-] ]] || refuse "$arg needs a target"
      while [[ "${args[i + 1]:-}" =~ ^[^-] ]]; do i=$((i + 1)); done ;;
    -j | --parallel)
      jobs=()
      [[ "${args[i + 1]:-}" =~ ^[0-9]+$ ]] && i=$((i + 1)) ;;
    -j[0-9]*)
      [[ "$arg" =~ ^-j[0-9]+$ ]] || refuse "\"$arg\": -j takes a number"
      jobs=() ;;
    --config)
      [ $((i + 1)) -lt ${#args[@]} ] || refuse "--config needs a value"
      i=$((i + 1)) ;;
    --clean-first | -v | --verbose) ;;
    *) refuse "\"$arg\" is no cmake --build option that build.sh takes" ;;
  esac
done

werror="${ZORVEL_WERROR:-0}"
case "$werror" in
  0) werror=OFF ;;
  1) werror=ON ;;
  *) refuse "ZORVEL_WERROR must be 1 (warnings are errors) or 0, not \"$werror\"" ;;
esac

# CMake cannot configure or build in a folder whose path holds some characters (a double
# quote, a backslash, ";", "#", "|", "<", ">", or square brackets that do not pair: its
# lists take those), and a colon splits the lists of folders the loader and the tests join
# (a run path, LD_LIBRARY_PATH): such a clone is refused before anything is built.
unusable=$'"\\;#|<>:\n' depth=0 bad=""
for ((i = 0; i < ${#root}; i++)); do
  case "${root:i:1}" in
    "[") depth=$((depth + 1)) ;;
    "]") [ $depth -gt 0 ] && depth=$((depth - 1)) || bad="]" ;;
    *) [[ $unusable != *"${root:i:1}"* ]] || bad="${root:i:1}" ;;
  esac
  [ -z "$bad" ] || break
done
[ -n "$bad" ] || [ $depth -eq 0 ] || bad="["
if [ -n "$bad" ]; then
  bad="'$bad'"
  [ "$bad" != "'"$'\n'"'" ] || bad="a line break"
  echo "build.sh: the clone's path \"$root\" holds $bad, which CMake or the loader cannot take;" \
    "clone it into a folder whose path has no \" \\ ; # | < > : line break or unpaired [ ]" >&2
  exit 1
fi

# Ninja where the tree is new: it starts a target's compilations before the libraries it
# links are built, so that long ones (p11suite's tests) start early. A tree made with
# another generator keeps it.
generator=()
[ -f "$tree/CMakeCache.txt" ] || generator=(-G Ninja)
# The ubsan tree is for the tests against the stand-in; the asan tree runs UBSan on the rest.
label=""
[ "$kind" = ubsan ] && label=standin
sanitize="$kind" type=RelWithDebInfo
[ "$kind" = release ] && sanitize=none type=Release
settings=(-DZORVEL_SANITIZE="$sanitize" -DZORVEL_TEST_LABEL="$label" -DCMAKE_BUILD_TYPE="$type" -DZORVEL_WERROR="$werror")

# One build of a tree at a time: a second waits.
mkdir -p "$tree"
exec {lock}>>"$tree/.build.lock"
if ! flock -n "$lock"; then
  echo "build.sh: another build of $tree runs; waiting for it to end" >&2
  flock "$lock"
fi
# A tree whose cache holds these settings is not configured again: its build runs cmake
# itself when a CMakeLists.txt has changed.
cached=""
[ ! -f "$tree/CMakeCache.txt" ] ||
  cached="$(sed -n 's/^\(ZORVEL_SANITIZE\|ZORVEL_TEST_LABEL\|CMAKE_BUILD_TYPE\|ZORVEL_WERROR\):[A-Z]*=/-D\1=/p' \
    "$tree/CMakeCache.txt" | sort)"
if [ "$cached" != "$(printf '%s\n' "${settings[@]}" | sort)" ] || { [ ! -f "$tree/build.ninja" ] && [ ! -f "$tree/Makefile" ]; }; then
  echo "build.sh: configuring $tree"
  cmake -S "$root" -B "$tree" "${generator[@]}" "${settings[@]}" >/dev/null
fi
cmake --build "$tree" "${jobs[@]}" "$@"
