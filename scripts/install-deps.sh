#!/usr/bin/env bash
# Installs the Debian packages the build, the stand-in token and the tests need.
# Does nothing when they are all there already. Takes no argument.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib/usage.sh"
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
# One query for all: "ii" is a package installed without errors.
installed=" $(dpkg-query -W -f='${db:Status-Abbrev}${Package}\n' "${packages[@]}" 2>/dev/null | sed -n 's/^ii *//p' | tr '\n' ' ') "
missing=()
for p in "${packages[@]}"; do
  [[ $installed == *" $p "* ]] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "install-deps: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
