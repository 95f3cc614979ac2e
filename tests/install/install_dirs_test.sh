#!/usr/bin/env bash
# The install folders of a tree configured again: ZORVEL_INSTALL_ENGINESDIR and
# ZORVEL_INSTALL_STANDINDIR follow CMAKE_INSTALL_PREFIX while the user has not set them, as
# GNUInstallDirs' own folders do, and the install rules with them; a folder the user set
# stays, set at the first configuration or at a later one.
#   install_dirs_test.sh SOURCE_DIR GENERATOR
# Configures trees of SOURCE_DIR without tests in the folder install-dirs/, made afresh.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../engine/needs_tool.sh"
needs_tool pkg-config
src="$1" generator="$2"
fail() { echo "install_dirs_test: $*" >&2; exit 1; }
rm -rf install-dirs && mkdir install-dirs && cd install-dirs

# Debian's OpenSSL looks for engines in libcrypto's folder, below /usr.
enginesdir="$(pkg-config --variable=enginesdir libcrypto)"
case "$enginesdir" in
  /usr/*) usr_engines="${enginesdir#/usr/}" ;;
  *) echo "install_dirs_test: libcrypto's engines folder \"$enginesdir\" is not below /usr: skipped"; exit 77 ;;
esac

# configure TREE ENGINES STANDIN [CMAKE_ARG...]: configures TREE (again), after which the
# cache and the install rules have the engine in ENGINES and the stand-in in STANDIN
# (relative to the prefix; LIBDIR stands for the tree's CMAKE_INSTALL_LIBDIR).
configure() {
  local tree="$1" want_engines="$2" want_standin="$3"; shift 3
  cmake -S "$src" -B "$tree" -G "$generator" -DBUILD_TESTING=OFF "$@" >"$tree.log" 2>&1 ||
    { cat "$tree.log"; fail "cmake $* failed"; }
  local libdir; libdir="$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$tree/CMakeCache.txt")"
  want_engines="${want_engines/LIBDIR/$libdir}" want_standin="${want_standin/LIBDIR/$libdir}"
  local variable want rules
  for variable in ZORVEL_INSTALL_ENGINESDIR:"$want_engines":engine ZORVEL_INSTALL_STANDINDIR:"$want_standin":token; do
    IFS=: read -r variable want rules <<<"$variable"
    local got; got="$(sed -n "s/^$variable:[A-Z]*=//p" "$tree/CMakeCache.txt")"
    [ "$got" = "$want" ] || fail "$tree, cmake $*: $variable is \"$got\", expected \"$want\""
    grep -qF "DESTINATION \"\${CMAKE_INSTALL_PREFIX}/$want\"" "$tree/$rules/cmake_install.cmake" ||
      fail "$tree, cmake $*: the install rules of $rules/ do not name $want"
  done
  echo "$tree, cmake $*: $want_engines, $want_standin"
}

# The default prefix, then /usr, then the default again.
configure plain lib/engines-3 LIBDIR/zorvel
configure plain "$usr_engines" LIBDIR/zorvel -DCMAKE_INSTALL_PREFIX=/usr
configure plain lib/engines-3 LIBDIR/zorvel -DCMAKE_INSTALL_PREFIX=/usr/local
# Set by the user on a tree configured before, then another prefix.
configure plain lib/my-engines opt/zorvel -DZORVEL_INSTALL_ENGINESDIR=lib/my-engines -DZORVEL_INSTALL_STANDINDIR=opt/zorvel
configure plain lib/my-engines opt/zorvel -DCMAKE_INSTALL_PREFIX=/usr
# Set by the user at the first configuration, then another prefix; one of the two only.
configure set lib/engines-3 opt/zorvel -DZORVEL_INSTALL_STANDINDIR=opt/zorvel
configure set "$usr_engines" opt/zorvel -DCMAKE_INSTALL_PREFIX=/usr
echo "install_dirs_test: the install folders follow the prefix unless set"
