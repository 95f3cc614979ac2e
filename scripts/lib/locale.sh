# Sourced by run-suite.sh, test-all.sh, with-token.sh and engine/bench/run.sh first. Under
# a locale that the machine does not have, every program falls back to C, and bash and perl
# say so each time one starts: the script's own helpers (its guard, the relay of p11suite's
# errors, the install, the build, the provisioning) run with LC_ALL=C instead, which they
# would fall back to, and say nothing. The program that a script runs for the caller
# (p11suite, which tests the token library; with-token.sh's COMMAND) is started with the
# caller's locale as given:
#
#   caller_locale   the words (env ...) in front of such a command that give it the
#                   caller's LC_ALL back; empty where the locale was left alone
caller_locale=()
# locale(1) is asked only where a setting names a locale other than C's.
locale_named=""
for locale_setting in LANG "${!LC_@}"; do
  case "${!locale_setting}" in "" | C | POSIX | C.UTF-8 | C.utf8) ;; *) locale_named=1 ;; esac
done
if [ -n "$locale_named" ] && [ -n "$(locale 2>&1 >/dev/null)" ]; then
  if [ -n "${LC_ALL+set}" ]; then caller_locale=(env "LC_ALL=$LC_ALL"); else caller_locale=(env -u LC_ALL); fi
  export LC_ALL=C
fi
