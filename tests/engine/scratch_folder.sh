# Sourced by a test script that writes files, the test engine's configuration among them:
#   absolute_path PATH      PATH made absolute when it names a folder (a bare name is kept,
#                           for a search of PATH or the loader's)
#   enter_scratch_folder    enters a fresh folder below TMPDIR (default /tmp), removed when
#                           the script exits, so that the folder it was started from is left
#                           as it was; a path argument must be made absolute before
absolute_path() {
  case "$1" in
    /* | '') echo "$1" ;;
    */*) echo "$PWD/$1" ;;
    *) echo "$1" ;;
  esac
}

enter_scratch_folder() {
  scratch_folder="$(mktemp -d)"
  trap 'rm -rf "$scratch_folder"' EXIT
  cd "$scratch_folder"
}
