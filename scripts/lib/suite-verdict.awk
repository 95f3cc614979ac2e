# The verdict on a run of p11suite, from what suite-output.awk recorded of its output, what
# suite-report.awk recorded of googletest's reports, and how p11suite ended:
#
#   mawk -f suite-verdict.awk -v status=N [-v status_words=TEXT] [-v iterations=N] \
#        OUTPUT_FACTS REPORT_FACTS
#
# status      p11suite's exit status (a number; anything else is an abnormal end)
# status_words
#             how to say it (default "exit status N")
# iterations  the iterations asked for (--gtest_repeat; a negative number: for ever);
#             default 1
# expected_list
#             the file of the failures listed as expected, as the line on p11suite's
#             failures names it (none: not named)
#
# A run passes only when p11suite ran a test, reached the end of every iteration asked
# for and exited as its results say (1 after a failure, else 0), and no result and no
# failure outside the tests was unexpected. A run stopped at its first unexpected result
# (stopped in FACTS) is judged by what ran before p11suite ended. googletest's report of
# each iteration and the output must agree, test by test: a test whose result differs or
# that only one of them names, an iteration that ended without a report, a report that is
# not googletest's, and a failure outside the tests that the report has and the output
# does not show are unexpected (the output can be written into by the token library; the
# report cannot, and does not show every failure outside the tests, which the output
# does). Prints each unexpected result or event, "  unexpected: <what>", then, where
# p11suite had failures, a line that says whether they are the ones listed as expected or
# names those that are not (googletest's summary above lists every failure, expected or
# not), then, where the run's first failure is the token refusing the user PIN, a line that
# says so, then "<n> passed, <n> expected failures, <n> unexpected" as its last line;
# exits 0 when nothing was unexpected, else 1.

BEGIN {
  if (iterations == "") iterations = 1
  if (status_words == "") status_words = "exit status " status
}

$1 == "started" { started = $2 }
$1 == "ended" { ended++; ended_iteration[$2] = 1; if ($4) failed = 1 }
$1 == "count" { count[$2] = $3 }
$1 == "running" { running = $3 }
$1 == "stopped" { stopped = 1 }
$1 == "unexpected" {
  problem(without_fields($0, 2), $2)
  if (NF == 4 && $4 == "failed" && !($3 in unlisted)) unlisted_names[++unlisted_count] = unlisted[$3] = $3
  if (NF == 4 && $4 == "failed") unlisted_failures++
}
# The results of each iteration, by the output and by the reports: an iteration whose
# results are the previous one's has that one's block of results.
$1 == "result" {
  shown_block[$2] = $2
  if (($2 SUBSEP $3) in shown) problem($3 ": p11suite's output shows more than one result", $2)
  else shown_names[$2, ++shown_size[$2]] = $3
  shown[$2, $3] = $4
}
$1 == "result-same" { shown_block[$2] = block_of(shown_block, $2 - 1) }
$1 == "outside" { shown_outside[$2, $3] = 1 }
$1 == "refused-login" { refused_login = without_fields($0, 2) }
$1 == "reports" { reports = $2 }
$1 == "reported" {
  reported_block[$2] = $2
  reported_names[$2, ++reported_size[$2]] = $3
  reported[$2, $3] = $4
}
$1 == "reported-outside" {
  reported_block[$2] = $2
  reported_outside[$2, ++reported_outside_size[$2]] = $3
}
$1 == "reported-same" { reported_block[$2] = block_of(reported_block, $2 - 1) }
$1 == "report-garbled" { problem("googletest's report holds what googletest did not write: " without_fields($0, 2), $2) }
$1 == "report-unended" { unended_report = $2 }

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
  hold_against_reports()
  for (i = 1; i <= problems; i++) print "  unexpected: " items[i]
  say_failures()
  if (refused_login != "" && problems > 0)
    print "The first failure: the token refused the user PIN (C_Login answered " refused_login "); no login was tried after it, and the tests that need one fail: is the PIN right?"
  print count["passed"] + 0 " passed, " count["expected"] + 0 " expected failures, " problems + 0 " unexpected"
  exit problems > 0
}

# Whether p11suite's failures are the ones listed as expected; if not, which are not (the
# first three, and how many more the lines above name). Nothing where there is no list to
# judge them by.
function say_failures(    all, where, names, i) {
  all = count["expected"] + unlisted_failures
  if (all == 0 || count["failed"] > 0) return
  where = expected_list == "" ? "" : " (" expected_list ")"
  if (unlisted_failures == 0) {
    print "p11suite's " (all == 1 ? "failure is the one" : all " failures are the ones") " listed as expected" where
    return
  }
  for (i = 1; i <= unlisted_count && i <= 3; i++) names = names (i > 1 ? ", " : "") unlisted_names[i]
  if (unlisted_count > 3) names = names " and " unlisted_count - 3 " more, named above"
  print unlisted_failures " of p11suite's " all " failures " (unlisted_failures == 1 ? "is" : "are") \
    " not listed as expected" where ": " names
}

# googletest's report of each iteration against the output's results, test by test; a
# pair of blocks of results is compared once.
function hold_against_reports(    i, shown_in, reported_in, pair, k, test_case) {
  if (reports == "") {
    problem("googletest's report was not read")
    return
  }
  for (i = 1; i <= reports; i++) {
    shown_in = i > started ? "none" : block_of(shown_block, i)
    reported_in = block_of(reported_block, i)
    pair = shown_in SUBSEP reported_in
    if (!(pair in differences)) compare_blocks(pair, shown_in, reported_in)
    for (k = 1; k <= differences[pair]; k++) problem(difference[pair, k], i)
    for (k = 1; k <= reported_outside_size[reported_in]; k++) {
      test_case = reported_outside[reported_in, k]
      if (!((i SUBSEP test_case) in shown_outside))
        problem("googletest's report has a failure outside the tests of " (test_case == "" ? "any test case" : test_case) \
          ", which p11suite's output does not show", i)
    }
  }
  for (i = reports + 1; i <= started; i++)
    if (i in ended_iteration) problem("googletest wrote no report of the iteration, whose end p11suite's output shows", i)
  if (reports > started)
    problem("googletest wrote " reports " reports, where p11suite's output shows " started " iteration" (started == 1 ? "" : "s"))
  if (unended_report != "" && !stopped) problem("googletest's report ends before its end", unended_report)
}

# The tests whose results differ between the output's block SHOWN_IN and the report's
# REPORTED_IN, or that only one of them names.
function compare_blocks(pair, shown_in, reported_in,    k, name, n) {
  for (k = 1; k <= shown_size[shown_in]; k++) {
    name = shown_names[shown_in, k]
    if (!((reported_in SUBSEP name) in reported))
      difference[pair, ++n] = name ": p11suite's output shows it " shown[shown_in, name] ", googletest's report does not name it"
    else if (reported[reported_in, name] != shown[shown_in, name])
      difference[pair, ++n] = name ": p11suite's output shows it " shown[shown_in, name] ", googletest's report " \
        reported[reported_in, name]
  }
  for (k = 1; k <= reported_size[reported_in]; k++) {
    name = reported_names[reported_in, k]
    if (!((shown_in SUBSEP name) in shown))
      difference[pair, ++n] = name ": googletest's report has it " reported[reported_in, name] ", p11suite's output shows no result"
  }
  differences[pair] = n + 0
}

# The block of results of iteration I in BLOCKS: its own where it has none listed.
function block_of(blocks, i) {
  return (i in blocks) ? blocks[i] : i
}

# LINE without its first N fields.
function without_fields(line, n) {
  while (n-- > 0) sub(/^[^ ]* /, "", line)
  return line
}

# One unexpected result or event; ITERATION is named where more than one was asked for.
function problem(what, iteration) {
  if (iteration != "" && (iterations != 1 || started > 1)) what = what " (iteration " iteration ")"
  items[++problems] = what
}
