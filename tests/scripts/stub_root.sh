# Sourced by the tests of scripts/:
#   stub_root ROOT SOURCE_DIR SCRIPT...
# makes ROOT a copy of the project's layout in which the named scripts of SOURCE_DIR run as
# they are (with what they source from scripts/lib), and install-deps.sh and build.sh are
# stubs that do nothing (a test runs where the tree is built already, and installs nothing).
# The scripts are copies: a script follows a link to its own folder, and would run in the
# source tree.
stub_root() {
  local root="$1" src="$2" script stub; shift 2
  rm -rf "$root" && mkdir -p "$root/scripts"
  ln -s "$src/scripts/lib" "$root/scripts/"
  for script in "$@"; do cp "$src/scripts/$script" "$root/scripts/"; done
  for stub in install-deps.sh build.sh; do
    printf '#!/bin/sh\nexit 0\n' >"$root/scripts/$stub" && chmod +x "$root/scripts/$stub"
  done
}
