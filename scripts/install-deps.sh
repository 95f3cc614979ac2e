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
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "install-deps: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
