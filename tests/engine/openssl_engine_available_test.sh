#!/usr/bin/env bash
# The openssl command finds the engine by id through OPENSSL_ENGINES and reports it
# available (which loads and initialises the token library). The PIN and the slot are
# not checked then: `-t` answers available with a wrong PIN or a slot that is none, and
# the first operation on the token fails with the engine's line in words (as
# engine/README.md has it).
#   openssl_engine_available_test.sh ENGINES_DIR TOKEN_LIBRARY
# Runs in a scratch folder of its own: the test engine reads its configuration below it.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/needs_tool.sh"
. "$(dirname "${BASH_SOURCE[0]}")/scratch_folder.sh"
needs_tool openssl
engines="$(absolute_path "$1")"
token_library="$(absolute_path "$2")"
enter_scratch_folder
export OPENSSL_ENGINES="$engines"
fail() { echo "openssl_engine_available_test: $*" >&2; exit 1; }

mkdir -p usr/local/zorvel/etc
# configure PIN SLOT SETTING...: the test engine's configuration.
configure() {
  local pin="$1" slot="$2"; shift 2
  cat > usr/local/zorvel/etc/zorvel.cfg <<CFG
zorvel = { openssl = { lib = "$token_library"; user_pin = "$pin"; slotId = $slot; $*}; };
CFG
}
available() {
  local out
  out="$(openssl engine -t -c zorvel)" || fail "openssl engine -t failed"
  echo "$out"
  grep -qxF "(zorvel) Zorvel engine support" <<<"$out" || fail "OpenSSL did not load the engine"
  grep -qF "[ available ]" <<<"$out" || fail "the engine is not available"
}

configure "${ZORVEL_TEST_USER_PIN:-1234}" 0
available

# refused PIN SLOT SETTING LINE COMMAND...: with that configuration, -t still answers
# available, and COMMAND, which uses the token, fails with LINE on standard error.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out soft.pem 2>/dev/null
openssl pkey -in soft.pem -pubout -out pub.pem
refused() {
  local pin="$1" slot="$2" setting="$3" line="$4" status=0; shift 4
  configure "$pin" "$slot" "$setting"
  available
  "$@" >out 2>err || status=$?
  cat err
  [ "$status" = 1 ] && grep -qxF "eZorvel: $line" err || fail "$*: exit status $status, expected 1 and \"$line\""
}
refused wrong-pin 0 "enableRand = true;" "the token refused the user PIN: CKR_PIN_INCORRECT" \
  openssl rand -engine zorvel -hex 8
refused "${ZORVEL_TEST_USER_PIN:-1234}" 7 "enableRand = true;" \
  "slot 7 is not a slot of the token library \"$token_library\"; its slots: 0" openssl rand -engine zorvel -hex 8
refused wrong-pin 0 "enableRSA = true;" "the token refused the user PIN: CKR_PIN_INCORRECT" \
  openssl pkeyutl -encrypt -engine zorvel -pubin -inkey pub.pem -in /dev/null -out /dev/null
