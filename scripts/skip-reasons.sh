#!/usr/bin/env bash
# Reads CTest's summary (standard input) and the output of the last CTest
# run in BUILD_DIR, and prints the summary again with the reason of every
# skipped test after its name:
#
#   ctest ... | tee out.txt; scripts/skip-reasons.sh build/default < out.txt
#
# The reason is what the test said when it skipped: GoogleTest's line after
# "Skipped", or the "skipped, ..." line of scripts/isolate.sh or
# tests/support/run-case.sh. A skip without a reason says so.
set -euo pipefail
log="${1:?usage: skip-reasons.sh BUILD_DIR < summary}/Testing/Temporary/LastTest.log"
[ -r "$log" ] || log=/dev/null

awk -v logfile="$log" '
  BEGIN {
    name = ""; in_output = 0; want = 0
    while ((getline line < logfile) > 0) {
      if (match(line, /^[0-9]+\/[0-9]+ Test: /)) {
        name = substr(line, RLENGTH + 1); in_output = 0; want = 0
        continue
      }
      if (line == "Output:") { in_output = 1; continue }
      if (line == "<end of output>") { in_output = 0; continue }
      if (!in_output || name == "" || (name in reason)) continue
      if (want) {
        # GTEST_SKIP() without a message: the next line is the SKIPPED one.
        if (line ~ /^\[  SKIPPED \]/) { want = 0; continue }
        if (line != "") { reason[name] = line; want = 0 }
        continue
      }
      if (line ~ /: Skipped$/) { want = 1; continue }
      if (match(line, /(isolate|run-case): skipped, /)) {
        reason[name] = substr(line, RSTART + RLENGTH)
      }
    }
  }
  {
    if (match($0, /^[ \t]*[0-9]+ - .* \(Skipped\)$/)) {
      test = $0
      sub(/^[ \t]*[0-9]+ - /, "", test)
      sub(/ \(Skipped\)$/, "", test)
      why = (test in reason) ? reason[test] : "no reason given"
      sub(/\(Skipped\)$/, "(Skipped: " why ")")
    }
    print
  }
'
