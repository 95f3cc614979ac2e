# Reads p11suite's standard output, googletest's console output as it prints it without
# --gtest_brief, line by line as it comes, and records what ran; shows it on the way, and
# can stop p11suite at the first result that is not expected. Run with mawk -W interactive
# where the lines come from a running p11suite, so that each is taken as it comes, and then
# with MALLOC_PERTURB_=255 in the environment: mawk 1.3.4 -W interactive takes a last line
# without a newline (googletest's last colour end) into a buffer that it has just allocated
# and not cleared, and reads on in it, so that what that memory held before (a file written
# or read, a text dropped) follows as further lines; glibc's perturbation with 255 clears
# the memory it allocates.
#
#   mawk [-W interactive] -f suite-output.awk -v facts=FILE [-v listed=FILE]
#        [-v setup_failures_expected=1] [-v show=all|brief]
#        [-v stop_pid=PID [-v stop_signal=SIGNAL] [-v stop_wait=PID]] [-v progress=FILE]
#        [-v report_to=/dev/stdout|/dev/stderr -v handover=PREFIX [-v handover_pid=PID]]
#
# listed   the tests expected to fail, a name a line: a failure of a test not named there,
#          a pass of one named there and a skip are unexpected. Without it, results are
#          counted and only skips are unexpected.
# setup_failures_expected
#          failures outside the tests (a test case's set-up or tear-down) and the skips
#          they cause are failures the caller expects, not unexpected results
# show     all: every line as it comes; brief: what googletest shows with --gtest_brief
#          (failures, failed tests and each iteration's end); default: nothing
# stop_pid SIGNAL (default TERM) to this process at the first unexpected result or
#          failure outside a test
# stop_wait
#          the process that writes the input (p11suite): once stop_pid is signalled, the
#          reading waits until it has ended (at most 5 s), so that it runs on by no more
#          than the pipe holds, however long its stop takes
# progress FILE says what p11suite is at, rewritten as each step of its run starts:
#          "<n> <iteration> <step>", n counting the steps; the step is a test, a test
#          case's set-up, what follows a test (the next one's start, or after the last
#          its case's tear-down), the global set-up or tear-down, or an iteration's end
# report_to
#          /dev/stdout or /dev/stderr: googletest's report of each iteration is written
#          there just where googletest itself puts it among its output: before the
#          iteration's summary ("[==========] N tests from M test suites ran."), with
#          show=brief after the iteration's end. Each report comes whole from
#          suite-report.awk's handover PREFIX, and goes from there once written. What is
#          shown after a report's place waits until the report is whole, and the input is
#          read on meanwhile: a summary can come before its report (one that the token
#          library wrote), which p11suite then writes only once its output before it is
#          read. At the end of the input, the reports still to come are waited for until
#          handover_pid, the process that hands them over, has ended
#
# At the end of its input it writes FILE, a fact a line (suite-verdict.awk reads it):
#   started <iterations started>
#   ended <iteration> <tests it ran> <1 if googletest called it failed, else 0>
#   count <passed|expected|failed|unexpected> <n>   results over all iterations
#   unexpected <iteration> <what>          a result or failure that is not expected
#   result <iteration> <Case.Test> <passed|failed|skipped>
#   result-same <iteration>                the iteration's results are the previous one's,
#                                          test by test (a run repeated for ever holds one
#                                          iteration's results, not every one's)
#   running <iteration> <Case.Test>        the test that was running when the output ended
#   stopped <iteration> <what>             where stop_pid was stopped
#   outside <iteration> [<Case>]           a failure outside the tests of Case (none:
#                                          outside any test case)
#   refused-login <iteration> <answer>     the run's first failure is the token refusing
#                                          the user PIN at a login with ANSWER
#                                          ("CKR_PIN_INCORRECT (0xA0)")
# Counts: passed; expected (listed and failed); failed (failed, no list to judge by, or a
# skip when setup_failures_expected); unexpected.

BEGIN {
  if (listed != "") {
    while ((getline name < listed) > 0)
      if (name != "") expected[name] = 1
    close(listed)
  }
  iteration = 0
  kind_count = split("passed expected failed unexpected", kinds, " ")
  for (k in kinds) count[kinds[k]] = 0
}

{
  plain = $0
  gsub(/\033\[[0-9;]*m/, "", plain) # googletest's colours
  if (report_to != "" && show == "all" && iteration > reports_due &&
      plain ~ /^\[==========\] [0-9]+ tests? from [0-9]+ test suites? ran\./)
    reports_due = iteration
  if (show == "all") show_all($0, plain)
  else if (show == "brief") show_brief($0, plain)
  if (report_to != "") show_whole_reports()
  ran = running
  take(plain)
  if (progress != "") note_progress(plain, ran)
  if (first_failure < 2) note_first_failure(plain)
}

END {
  if (show == "all") show_text(held)
  else if (show == "brief") end_brief()
  if (report_to != "") show_last_reports()
  write_facts()
}

# Every line as it came. A line of nothing but the end of a colour waits for the next: the
# last one googletest prints has no newline after it.
function show_all(line, plain) {
  if (held != "") show_text(held "\n")
  held = ""
  if (plain == "" && line != "") held = line
  else show_text(line "\n")
}

# TEXT shown, or, while a report due before it is not yet shown, kept for after it.
function show_text(text) {
  if (reports_shown < reports_due) after_report[reports_due] = after_report[reports_due] text
  else printf "%s", text
}

# The reports that are due and whole, each before what was kept for after it.
function show_whole_reports() {
  while (reports_shown < reports_due && report_whole(reports_shown + 1)) show_report(reports_shown + 1, 1)
}

# At the end of the input: once the reports are all handed over, every one not yet shown,
# whole or not there (the verdict names a missing one), then any that came without the
# iteration's end in the output.
function show_last_reports(    n, whole) {
  if (handover_pid != "") system("while kill -0 " handover_pid " 2>/dev/null; do sleep 0.01; done")
  for (n = reports_shown + 1; (whole = report_whole(n)) || n <= reports_due; n++) show_report(n, whole)
}

# Whether report N has been handed over whole.
function report_whole(n,    mark, line, whole) {
  mark = handover "." n ".whole"
  whole = (getline line < mark) >= 0
  close(mark)
  return whole
}

# Report N, if WHOLE, then what was kept for after it; the report's files go. A report that
# cannot be written ends the reading (exit status 2), as a line that cannot be does.
function show_report(n, whole,    file) {
  if (whole) {
    file = handover "." n
    if (system("cat -- " quoted(file) (report_to == "/dev/stderr" ? " >&2" : "") " && rm -f -- " quoted(file) " " \
        quoted(file ".whole")) != 0) {
      report_to = ""
      exit 2
    }
  }
  reports_shown = n
  if (n in after_report) {
    printf "%s", after_report[n]
    delete after_report[n]
  }
}

# TEXT as one word of sh.
function quoted(text) {
  gsub(/'/, "'\\''", text)
  return "'" text "'"
}

# What one line says. googletest's lines start with a tag in brackets; a test's result
# counts only right after its RUN line (the summary names tests again).
function take(plain,    rest, name) {
  rest = substr(plain, 14)
  if (plain ~ /^\[==========\] Running /) {
    end_results()
    iteration++
    current_case = ""
  } else if (plain ~ /^\[ RUN      \] /) {
    running = rest
  } else if (plain ~ /^\[(       OK |  FAILED  |  SKIPPED )\] /) {
    name = rest
    sub(/[ ,].*/, "", name) # " (12 ms)" or ", where TypeParam = ..."
    if (name == running && running != "") {
      running = ""
      if (plain ~ /^\[       OK /) result(name, "passed")
      else if (plain ~ /^\[  FAILED  /) result(name, "failed")
      else result(name, "skipped")
    } else if (iteration == last_ended && name ~ /^[^ :]+\.[^ :]+$/ && plain !~ /^\[       OK /) {
      # The summary's list of failed and skipped tests: one whose end the output did not
      # show (a line the token library wrote into) counts from here.
      if (!(name in shown)) result(name, plain ~ /^\[  FAILED  / ? "failed" : "skipped")
    } else if (plain ~ /^\[  FAILED  \] [^ ]+: SetUpTestSuite or TearDownTestSuite$/) {
      sub(/:.*/, "", name)
      outside(name)
    } else if (plain ~ /^\[  FAILED  \] [0-9]+ tests?, listed below:$/) {
      failed_iteration[iteration] = 1
    }
  } else if (plain ~ /^\[----------\] [0-9]+ tests? from [^ ]+/) {
    name = plain
    sub(/^\[----------\] [0-9]+ tests? from /, "", name)
    sub(/ .*/, "", name)
    current_case = name
  } else if (plain ~ /^\[----------\] Global test environment /) {
    current_case = ""
  } else if (plain ~ /^\[==========\] [0-9]+ tests? from [0-9]+ test suites? ran\./) {
    name = plain
    sub(/^\[==========\] /, "", name)
    sub(/ .*/, "", name)
    ended[iteration] = name + 0
    last_ended = iteration
    current_case = ""
  } else if (running == "" && plain ~ /: Failure$/ && iteration > last_ended) {
    # A failure printed while no test runs: the set-up or tear-down of the case around it.
    outside(current_case)
  }
}

function result(name, outcome,    kind) {
  shown[name] = 1
  if (outcome == "skipped")
    kind = setup_failures_expected ? "failed" : "unexpected"
  else if (outcome == "failed")
    kind = listed == "" ? "failed" : (name in expected) ? "expected" : "unexpected"
  else
    kind = (listed != "" && (name in expected)) ? "unexpected" : "passed"
  count[kind]++
  iteration_results[++iteration_result_count] = name " " outcome
  if (kind == "unexpected") {
    if (outcome == "passed") outcome = "passed although listed as expected to fail"
    unexpected(name " " outcome)
  }
}

# A failure outside the tests of a case (googletest: "SetUpTestSuite or
# TearDownTestSuite"), once an iteration for each case.
function outside(test_case,    key) {
  key = iteration SUBSEP test_case
  if (key in outside_seen) return
  outside_seen[key] = 1
  outside_items[++outside_count] = iteration " " test_case
  if (setup_failures_expected) return
  if (test_case == "") unexpected("a failure outside any test case (the global set-up or tear-down)")
  else unexpected(test_case ": SetUpTestSuite or TearDownTestSuite failed")
}

function unexpected(what) {
  unexpected_items[++unexpected_count] = iteration " " what
  if (stop_pid != "" && !stopped) {
    stopped = iteration " " what
    system("kill -" (stop_signal == "" ? "TERM" : stop_signal) " " stop_pid " 2>/dev/null")
    if (stop_wait != "")
      system("i=0; while [ $i -lt 100 ] && kill -0 " stop_wait " 2>/dev/null; do sleep 0.05; i=$((i + 1)); done")
  }
}

# The results of the iteration that ends, kept unless they are the previous iteration's.
function end_results(    i, same) {
  if (iteration == 0) return
  same = iteration > 1 && iteration_result_count == previous_result_count
  for (i = 1; same && i <= iteration_result_count; i++) same = iteration_results[i] == previous_results[i]
  if (same) results[++result_count] = "result-same " iteration
  for (i = 1; i <= iteration_result_count; i++) {
    if (!same) results[++result_count] = "result " iteration " " iteration_results[i]
    previous_results[i] = iteration_results[i]
  }
  previous_result_count = iteration_result_count
  iteration_result_count = 0
  split("", shown)
}

function write_facts(    i) {
  end_results()
  printf "" > facts
  print "started " iteration > facts
  for (i = 1; i <= iteration; i++)
    if (i in ended) print "ended " i " " ended[i] " " (i in failed_iteration ? 1 : 0) > facts
  for (i = 1; i <= kind_count; i++) print "count " kinds[i] " " count[kinds[i]] > facts
  for (i = 1; i <= unexpected_count; i++) print "unexpected " unexpected_items[i] > facts
  for (i = 1; i <= result_count; i++) print results[i] > facts
  if (running != "") print "running " iteration " " running > facts
  if (stopped != "") print "stopped " stopped > facts
  for (i = 1; i <= outside_count; i++) print "outside " outside_items[i] > facts
  if (refused_login != "") print "refused-login " refused_login > facts
  close(facts)
}

# The run's first failure, from its "file:line: Failure" line to the next tag line: whether
# it is the token refusing the user PIN, after which p11suite tries no login (and the tests
# that need one fail).
function note_first_failure(plain) {
  if (!first_failure) {
    if (plain ~ /: Failure$/) first_failure = 1
  } else if (plain ~ /^\[/) {
    first_failure = 2
  } else if (match(plain, /the token refused the user PIN: C_Login answered [^;]*/)) {
    refused_login = iteration " " substr(plain, RSTART + 49, RLENGTH - 49)
    first_failure = 2
  }
}

# --gtest_brief's display from the full output: the lines googletest leaves out in brief
# mode are dropped, the blank lines that go with them too, and the summary keeps its
# counts without its lists. A blank line waits until the next line shows whether it goes.
function show_brief(line, plain) {
  if (plain == "") {
    if (eat_blank) eat_blank = 0
    else blank[++blanks] = line # as it came: it may hold the end of a colour
    return
  }
  eat_blank = 0
  if (plain ~ /^Repeating all tests \(iteration [0-9]+\) \. \. \.$/ || plain ~ /^ *[0-9]+ FAILED TESTS?( SUITES?)?$/) {
    # The blank line before it goes with it; the end of a colour in it goes on the next
    # line shown.
    if (blanks > 0) carried = carried blank[blanks--]
    eat_blank = plain ~ /^Repeating/
    if (eat_blank && report_to != "" && iteration > reports_due) {
      # The report of the iteration that ended comes right after what its end showed.
      flush_blanks()
      show_text(carried)
      carried = ""
      reports_due = iteration
    }
    return
  }
  if (plain ~ /^Note: (Google Test filter = |This is test shard |Randomizing tests' orders with a seed of )/ ||
      plain ~ /^\[(==========\] Running |----------\] |( RUN      |       OK | DISABLED )\] )/)
  {
    if (plain ~ /^\[----------\] .* ms total\)$/) eat_blank = 1
    return
  }
  if (plain ~ /^\[  SKIPPED \] /) {
    # A skipped test's end and the summary's list go; the summary's count stays.
    if (plain !~ /^\[  SKIPPED \] [0-9]+ tests?, listed below:$/) return
    sub(/, listed below:/, ".", line)
  }
  if (plain ~ /^\[  FAILED  \] / && !(plain ~ /^\[  FAILED  \] [^ ,]+/ && running != "" && substr(plain, 14, length(running)) == running))
    return # the summary's list of failed tests and test suites
  flush_blanks()
  show_text(carried line "\n")
  carried = ""
}

function flush_blanks(    i) {
  for (i = 1; i <= blanks; i++) show_text(blank[i] "\n")
  blanks = 0
}

# The brief display's end: the last line of nothing but the end of a colour, as googletest
# prints it, has no newline after it.
function end_brief() {
  if (blanks > 0 && blank[blanks] != "") {
    carried = carried blank[blanks--]
  }
  flush_blanks()
  show_text(carried)
}

# The step that a line of googletest's starts (RAN: the test that ran before it), in the
# progress file when it is another than the last.
function note_progress(plain, ran,    step) {
  if (running != "") step = "the test " running
  else if (ran != "") step = "what follows the test " ran " (the next test's start, or its test case's tear-down)"
  else if (plain ~ /^\[----------\] [0-9]+ tests? from .* ms total\)$/) step = "what follows the test case " current_case
  else if (plain ~ /^\[----------\] [0-9]+ tests? from /) step = "the set-up of the test case " current_case
  else if (plain ~ /^\[----------\] Global test environment tear-down/) step = "the global tear-down"
  else if (plain ~ /^\[==========\] Running /) step = "the global set-up"
  else if (plain ~ /^\[==========\] [0-9]+ tests? from /)
    step = "the end of iteration " iteration " (its summary; after the last, p11suite's exit)"
  if (step == "" || step == progress_step) return
  progress_step = step
  printf "%d %d %s\n", ++progress_steps, iteration, step > progress
  close(progress)
}
