# Reads a tree's build output (build.sh's, ninja's "[n/N] ..." lines) or its ctest output
# ("n/N Test #i: ..." lines) as it comes, and prints a line when the tree's configure starts
# (build.sh says so) and at each further tenth of the build or of the tests, with the tests
# failed so far. Run by test-all.sh with mawk -W interactive: without it mawk reads a pipe
# a buffer at a time, and holds the lines it has read until the buffer is full or the
# input ends (a build's whole progress came at its end).
#
#   mawk -W interactive -f tree-progress.awk -v kind=KIND
#
# kind     the tree's kind, as the lines name it: "=== KIND: build 40% [89/221]"

function show(what, n, total,    tenth) {
  tenth = int(10 * n / total)
  if (total != shown_total) shown = -1
  if (tenth <= shown) return
  shown = tenth; shown_total = total
  say(sprintf("=== %s: %s %d%% [%d/%d]%s", kind, what, 100 * n / total, n, total, \
    (what == "tests" && failed ? ", " failed " failed" : "")))
}

# LINE in one write: unbuffered (-W interactive), mawk writes each piece of a print or of a
# printf's format apart, and the trees' readers share test-all.sh's output, where a line
# of one would be cut by another's ("=== none: === release: build started ...").
function say(line) {
  printf "%s", line "\n"
}

/^build\.sh: configuring / { say("=== " kind ": configuring"); next }
/^\[[0-9]+\/[0-9]+\] / { split(substr($1, 2, length($1) - 2), c, "/"); show("build", c[1], c[2]); next }
/^ *[0-9]+\/[0-9]+ Test +#/ {
  split($1, c, "/")
  if ($0 !~ / Passed +[0-9.]+ sec$/ && $0 !~ /\*\*\*Skipped|Disabled/) failed++
  show("tests", c[1], c[2])
}
