# Reads googletest's reports of a run of p11suite (--gtest_output, json or xml), one after
# another as googletest writes them, one at the end of each iteration (through a pipe that
# p11suite writes each report into), and records what each says of every test that ran.
# The result of a test, read from p11suite's console output alone, can be forged by a token
# library that writes googletest's lines; the report is googletest's own, and the verdict
# (suite-verdict.awk) holds the two against each other.
#
#   mawk [-W interactive] -f suite-report.awk -v facts=FILE [-v copy=FILE | -v handover=PREFIX]
#
# copy     each report is written there, byte for byte, as it ends (the last one stays, as
#          googletest leaves it): the report the user asked googletest for
# handover each report is written to PREFIX.N, N counting the reports, and PREFIX.N.whole
#          is made once it has ended: the reader of the output (suite-output.awk) takes each
#          whole one from there, to show it in its place among the output
#
# At the end of its input it writes FILE, a fact a line:
#   reports <n>                               the whole reports read, one an iteration
#   reported <report> <Case.Test> <passed|failed|skipped>
#   reported-outside <report> [<Case>]        a failure outside the tests of Case (none:
#                                             outside any test case), where googletest
#                                             reports one
#   reported-same <report>                    the report says what the previous one says
#                                             (a run repeated for ever holds one report's
#                                             results, not every one's)
#   report-garbled <report> <what>            text that is not googletest's report
#   report-unended <report>                   the input ended inside a report
# A report's results are recorded once it has ended whole, as its header counts them.

BEGIN {
  reports = 0
  inside = 0
  garbles = 0
}

{
  if (!inside) {
    if ($0 == "{") begin_report("json")
    else if ($0 == "<?xml version=\"1.0\" encoding=\"UTF-8\"?>") begin_report("xml")
    else {
      garbled(reports + 1, "text outside a report: " $0)
      next
    }
  }
  if (copy != "") print > copy
  else if (handover != "") print > (handover "." (reports + 1))
  if (format == "json") json_line($0)
  else xml_line($0)
}

END {
  if (inside) {
    if (copy != "") close(copy)
    unended = reports + 1
  }
  printf "" > facts
  print "reports " reports > facts
  for (i = 1; i <= recorded; i++) print records[i] > facts
  for (i = 1; i <= garbles; i++) print "report-garbled " garble[i] > facts
  if (unended) print "report-unended " unended > facts
  close(facts)
}

function begin_report(kind) {
  inside = 1
  format = kind
  in_cdata = 0
  header_tests = header_failures = ""
  suite = ""
  tests = failed_tests = pending = 0
}

# The report has ended: whole, its results count.
function end_report(    i, same) {
  inside = 0
  if (copy != "") close(copy)
  reports++
  if (handover != "") {
    close(handover "." reports)
    printf "" > (handover "." reports ".whole")
    close(handover "." reports ".whole")
  }
  if (tests != header_tests || failed_tests != header_failures) {
    garbled(reports, "it names " tests " tests, " failed_tests " failed, where its header counts " \
      header_tests " tests, " header_failures " failed")
    return
  }
  same = reports > 1 && pending == previous_count
  for (i = 1; same && i <= pending; i++) same = pending_record[i] == previous_record[i]
  if (same) records[++recorded] = "reported-same " reports
  for (i = 1; i <= pending; i++) {
    if (!same) records[++recorded] = pending_kind[i] " " reports " " pending_what[i]
    previous_record[i] = pending_record[i]
  }
  previous_count = pending
}

# A record of the report being read: KIND (reported or reported-outside) and what.
function record(kind, what) {
  pending_kind[++pending] = kind
  pending_what[pending] = what
  pending_record[pending] = kind " " what
}

# One entry of the report: a test (NAME), or with an empty NAME a failure outside the tests
# of the test suite around it ("NonTestSuiteFailure": outside any).
function entry(name, ran, result, failed,    outcome) {
  if (name == "") {
    if (failed) record("reported-outside", suite == "NonTestSuiteFailure" ? "" : suite)
    return
  }
  tests++
  if (failed) failed_tests++
  if (!ran) return # disabled
  outcome = failed ? "failed" : result ~ /^(SKIPPED|skipped)$/ ? "skipped" : "passed"
  record("reported", suite "." name " " outcome)
}

function garbled(report, what) {
  if (garbled_report[report]++) return # the first of each report is enough
  garble[++garbles] = report " " substr(what, 1, 160)
}

# googletest's JSON report, as it indents it: the report's keys at 2 spaces, a test suite's
# at 6, a test's at 10. Strings are escaped: no line holds a line of another.
function json_line(line) {
  if (line ~ /^  "tests": [0-9]+,$/) header_tests = json_number(line)
  else if (line ~ /^  "failures": [0-9]+,$/) header_failures = json_number(line)
  else if (line ~ /^      "name": ".*",$/) suite = json_text(line)
  else if (line == "        {") {
    test_name = test_status = test_result = ""
    test_failed = 0
  } else if (line ~ /^          "name": ".*",$/) test_name = json_text(line)
  else if (line ~ /^          "status": "[A-Z]+",$/) test_status = json_text(line)
  else if (line ~ /^          "result": "[A-Z]+",$/) test_result = json_text(line)
  else if (line == "          \"failures\": [") test_failed = 1
  else if (line ~ /^        },?$/) entry(test_name, test_status == "RUN", test_result, test_failed)
  else if (line == "}") end_report()
}

function json_number(line) {
  sub(/^ *"[a-z]+": /, "", line)
  return line + 0
}

function json_text(line) {
  sub(/^ *"[a-z]+": "/, "", line)
  sub(/",$/, "", line)
  gsub(/\\\//, "/", line)
  return line
}

# googletest's XML report: a tag a line, but a failure's or skip's text is a CDATA section
# of lines of its own, which can hold anything but "]]>": a line that starts inside one is
# no tag.
function xml_line(line,    starts_inside) {
  starts_inside = in_cdata
  cdata_state(line)
  if (starts_inside) return
  if (line ~ /^<testsuites /) {
    header_tests = xml_attribute(line, "tests")
    header_failures = xml_attribute(line, "failures")
    return
  }
  if (line ~ /^  <testsuite /) {
    suite = xml_attribute(line, "name")
    # googletest 1.12 writes the suite of a failure outside any test case and its entry on
    # one line.
    if (!sub(/^  <testsuite [^>]*>/, "", line) || line == "") return
  }
  if (line ~ /^    <testcase /) {
    test_name = xml_attribute(line, "name")
    test_status = xml_attribute(line, "status")
    test_result = xml_attribute(line, "result")
    test_failed = 0
    if (line ~ / \/>$/) entry(test_name, test_status == "run", test_result, 0)
  } else if (line ~ /^      <failure /) test_failed = 1
  else if (line == "    </testcase>") entry(test_name, test_status == "run", test_result, test_failed)
  else if (line == "</testsuites>") end_report()
}

# Whether the line ends inside a CDATA section (googletest writes a "]]>" of the text as
# "]]>]]&gt;<![CDATA[").
function cdata_state(line,    at) {
  for (;;) {
    if (in_cdata) {
      at = index(line, "]]>")
      if (!at) return
      in_cdata = 0
      line = substr(line, at + 3)
    } else {
      at = index(line, "<![CDATA[")
      if (!at) return
      in_cdata = 1
      line = substr(line, at + 9)
    }
  }
}

# The value of an attribute (googletest escapes its quotes, so none is in a value).
function xml_attribute(line, name) {
  if (!match(line, " " name "=\"[^\"]*\"")) return ""
  line = substr(line, RSTART + length(name) + 3, RLENGTH - length(name) - 4)
  gsub(/&lt;/, "<", line)
  gsub(/&gt;/, ">", line)
  gsub(/&quot;/, "\"", line)
  gsub(/&apos;/, "'", line)
  gsub(/&amp;/, "\\&", line)
  return line
}
