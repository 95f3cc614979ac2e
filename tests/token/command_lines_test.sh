#!/usr/bin/env bash
# The stand-in's programs and the engine's benchmarks read their command lines as the
# project's scripts do: --help or -h prints the usage first and what the program does on
# standard output, exit status 0; a missing, bad or unknown option prints "NAME: WORDS" and
# the usage on standard error, exit status 2, before anything runs (no token is needed for
# either).
#   command_lines_test.sh STANDIN_SIGN_BENCH STANDIN_ROBUSTNESS PKEY_BENCH DIGEST_BENCH
set -euo pipefail
bench="$1" robustness="$2" engine_benches=("$3" "$4")
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0

# answers PROGRAM STATUS WORDS ARG...: PROGRAM ARG... exits with STATUS; with 0 the usage is
# the first line of standard output and standard error is empty, else standard output is
# empty and standard error is "NAME: WORDS" and the usage.
answers() {
  local program="$1" expected="$2" words="$3" status=0 name
  shift 3
  name="$(basename "$program")"
  timeout 30 "$program" "$@" >"$scratch/out" 2>"$scratch/err" </dev/null || status=$?
  if [ "$expected" = 0 ]; then
    [ "$status" = 0 ] && [ ! -s "$scratch/err" ] && head -n 1 "$scratch/out" | grep -q "^usage: $name " && return
  else
    [ "$status" = "$expected" ] && [ ! -s "$scratch/out" ] && [ "$(head -n 1 "$scratch/err")" = "$name: $words" ] &&
      sed -n 2p "$scratch/err" | grep -q "^usage: $name " && return
  fi
  echo "FAILED: $name $*: exit status $status, expected $expected${words:+ and \"$name: $words\"}; it wrote:"
  cat "$scratch/out" "$scratch/err"
  failures=$((failures + 1))
}

for program in "$bench" "$robustness" "${engine_benches[@]}"; do
  answers "$program" 0 "" --help
  answers "$program" 0 "" -h
done
for program in "${engine_benches[@]}"; do
  answers "$program" 0 "" engine.so token.so -h
  answers "$program" 2 'too few arguments' engine.so
done
for program in "$bench" "$robustness"; do
  answers "$program" 0 "" --module x -h
  answers "$program" 2 'unknown option "--bogus"' --bogus
  answers "$program" 2 'unknown option "x"' x
  answers "$program" 2 '--module needs a value' --module
  answers "$program" 2 '--seconds needs a value' --seconds
done

whole='a whole number above 0'
for value in x 0 5x -1 +5 " 5" 0x10 99999999999999999999; do
  answers "$bench" 2 "--rounds needs $whole, got \"$value\"" --rounds "$value"
  answers "$bench" 2 "--batch needs $whole, got \"$value\"" --batch "$value"
  answers "$robustness" 2 "--cases needs $whole, got \"$value\"" --cases "$value"
done
for value in x 0 -1 5x inf nan 1e7; do
  answers "$bench" 2 "--seconds needs a number above 0 and at most 1000000, got \"$value\"" --seconds "$value"
  for option in --seconds --timeout; do
    answers "$robustness" 2 "$option needs a number of seconds above 0 and at most 1000000, got \"$value\"" \
      "$option" "$value"
  done
done
answers "$bench" 2 '--seconds and --rounds exclude each other' --seconds 5 --rounds 2
answers "$robustness" 2 '--seed needs a whole number, got "-1"' --seed -1
answers "$robustness" 2 '--seed needs a whole number, got "18446744073709551616"' --seed 18446744073709551616
answers "$robustness" 2 '--jobs needs a whole number from 1 to 64, got "65"' --jobs 65
answers "$robustness" 2 '--jobs needs a whole number from 1 to 64, got "0"' --jobs 0
answers "$robustness" 2 '--case needs exactly one --seed' --seed 1 --seed 2 --case 3

[ "$failures" = 0 ] || { echo "$failures command lines answered wrongly"; exit 1; }
echo "every command line answered as expected"
