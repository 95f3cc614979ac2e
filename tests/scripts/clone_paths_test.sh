#!/usr/bin/env bash
# A clone's path: scripts/build.sh refuses, in words and before it makes anything, a path
# that CMake or the loader cannot take (a table of them), and the project configures and
# links the stand-in's core (a library with a version script) in a path that holds the
# other characters a shell or CMake treats apart ($, a space, quotes, brackets, ...).
#   clone_paths_test.sh SOURCE_DIR
# Runs in a scratch directory, in the folder clone-paths/ made afresh.
set -euo pipefail
src="$1"
fail() { echo "clone_paths_test: $*" >&2; exit 1; }
rm -rf clone-paths && mkdir clone-paths && cd clone-paths

# refused FOLDER WORDS: build.sh of a clone in FOLDER exits with 1, says that the path
# holds WORDS, and makes no tree.
refused() {
  local clone="$PWD/refused/$1" status=0
  mkdir -p "$clone/scripts"
  cp "$src/scripts/build.sh" "$clone/scripts/" # a link would lead build.sh to the source tree
  ln -s "$src/scripts/lib" "$clone/scripts/"
  "$clone/scripts/build.sh" none >out 2>err || status=$?
  if [ "$status" != 1 ] || [ -s out ] || [ -e "$clone/build" ] ||
    ! grep -qF "build.sh: the clone's path \"$clone\" holds $2, which CMake or the loader cannot take;" err; then
    cat out err
    fail "$1: exit status $status; expected 1, \"holds $2\" and no tree"
  fi
  echo "$(printf %q "$1"): refused, $(grep -o 'holds [^,]*' err)"
}
for c in '"' '\' ';' '#' '|' '<' '>' ':'; do refused "a${c}b" "'$c'"; done
refused $'a\nb' "a line break"
refused "a[b" "'['"
refused "a]b[c" "']'"

# The source tree at a path with those characters (a link to it), the build tree beside it.
usable="$PWD/-x e'i\$ é[*] %!(&)"
ln -s "$src" "$usable"
cmake -S "$usable" -B "$usable build" -G Ninja >configure.log 2>&1 || { cat configure.log; fail "configure failed"; }
cmake --build "$usable build" -j 2 --target zorvelP11core >build.log 2>&1 || { tail -n 20 build.log; fail "build failed"; }
echo "built the stand-in's core in \"$usable\""
