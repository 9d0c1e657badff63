#!/usr/bin/env bash
# Prints, for each test of the last CTest run that failed, the lines of its output that say
# why: GoogleTest's failures with the lines that follow them, sanitizer reports, timeouts, and
# the last output of an application a scenario ran ("application| " lines).
# $1: the run's Testing/Temporary folder.
set -euo pipefail
dir=${1:?usage: failure_digest.sh <Testing/Temporary folder>}
[[ -s $dir/LastTestsFailed.log ]] || exit 0
echo "---- why each failed test failed ----"
while IFS=: read -r _ name; do
  awk -v name="$name" '
    $0 ~ "^[0-9]+/[0-9]+ Testing: " name "$" { inside = 1; shown = 0; app = 0; next }
    inside && $0 ~ "^\"" name "\" end time" { inside = 0 }
    inside && /^application\| / && app < 30 { print "  " $0; app++; next }
    !inside || shown >= 8 { next }
    after > 0 { print "  " $0; after--; shown++; next }
    /: Failure$|^\[  FAILED  \]|ERROR: AddressSanitizer|runtime error:|^SUMMARY: |Timeout|did not|Test Failed/ {
      print "  " $0; shown++; after = /: Failure$/ ? 4 : 0
    }
  ' after=0 "$dir/LastTest.log" | sed "s/^/$name:/"
done <"$dir/LastTestsFailed.log"
