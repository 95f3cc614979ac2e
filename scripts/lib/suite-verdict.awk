# The verdict on a run of p11suite, from what suite-output.awk recorded of its output and
# how p11suite ended:
#
#   mawk -f suite-verdict.awk -v status=N [-v status_words=TEXT] [-v iterations=N] FACTS
#
# status      p11suite's exit status (a number; anything else is an abnormal end)
# status_words
#             how to say it (default "exit status N")
# iterations  the iterations asked for (--gtest_repeat; a negative number: for ever);
#             default 1
#
# A run passes only when p11suite ran a test, reached the end of every iteration asked
# for and exited as its results say (1 after a failure, else 0), and no result and no
# failure outside the tests was unexpected. A run stopped at its first unexpected result
# (stopped in FACTS) is judged by what ran before p11suite ended. Prints each unexpected
# result or event, "  unexpected: <what>", then "<n> passed, <n> expected failures, <n>
# unexpected" as its last line; exits 0 when nothing was unexpected, else 1.

BEGIN {
  if (iterations == "") iterations = 1
  if (status_words == "") status_words = "exit status " status
}

$1 == "started" { started = $2 }
$1 == "ended" { ended++; if ($4) failed = 1 }
$1 == "count" { count[$2] = $3 }
$1 == "running" { running = $3 }
$1 == "stopped" { stopped = 1 }
$1 == "unexpected" {
  what = $0
  sub(/^unexpected [0-9]+ /, "", what)
  problem(what, $2)
}

END {
  if (count["passed"] + count["expected"] + count["failed"] + count["unexpected"] == 0)
    problem("p11suite ran no test")
  if (!stopped) {
    where = running != "" ? ", while " running " ran" : ""
    if (iterations < 0)
      problem("p11suite ended (" status_words ") in iteration " started " of a run repeated for ever" where)
    else if (ended < iterations)
      problem("p11suite ended (" status_words ") before the end of iteration " ended + 1 " of " iterations where)
    else if (status != (failed ? 1 : 0))
      problem("p11suite ended with " status_words ", where its results give exit status " (failed ? 1 : 0))
  }
  for (i = 1; i <= problems; i++) print "  unexpected: " items[i]
  print count["passed"] + 0 " passed, " count["expected"] + 0 " expected failures, " problems + 0 " unexpected"
  exit problems > 0
}

# One unexpected result or event; ITERATION is named where more than one was asked for.
function problem(what, iteration) {
  if (iteration != "" && (iterations != 1 || started > 1)) what = what " (iteration " iteration ")"
  items[++problems] = what
}
