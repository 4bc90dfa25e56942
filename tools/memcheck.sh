#!/bin/sh
# Runs the whole test suite with R under valgrind's memcheck, against the
# package in .lib (built by make install), and then a short fuzz run with
# every child under memcheck.  Any memcheck error fails the run.
#   sh tools/memcheck.sh [fuzz cases, default 600]
set -eu
cd "$(dirname "$0")/.."
CASES=${1:-600}
OUT=output/memcheck
mkdir -p "$OUT"
start=$(date +%s)
status=0
echo "memcheck: test suite under valgrind"
R -d "valgrind --error-exitcode=42 --track-origins=yes" --vanilla --slave \
  -f tools/fuzz/suite.R --args .lib > "$OUT/tests.log" 2>&1 || status=$?
grep -E '^[0-9]+ passed, [0-9]+ failed' "$OUT/tests.log" || echo "memcheck: the test suite did not finish (see $OUT/tests.log)"
grep -E '^==[0-9]+== (ERROR SUMMARY|Invalid|Conditional|Use of uninit|Mismatched|Source and dest|Syscall)' \
  "$OUT/tests.log" | sort | uniq -c | head -20
if [ "$status" = 42 ]; then echo "memcheck: valgrind reported errors in the test suite (see $OUT/tests.log)"; fi
tested=$(date +%s)
echo "memcheck: fuzz harness, $CASES cases, children under valgrind"
Rscript tools/fuzz/fuzz.R --mode valgrind --lib .lib --cases "$CASES" --seed 3 --out "$OUT/fuzz" \
  > "$OUT/fuzz.log" 2>&1 || status=1
sed -n '1,/^error messages/p' "$OUT/fuzz/summary.txt" 2>/dev/null || tail -n 25 "$OUT/fuzz.log"
sed -n '/failing cases$/,$p' "$OUT/fuzz/summary.txt" 2>/dev/null | head -40
done_=$(date +%s)
echo "memcheck: test suite $((tested - start)) s, fuzz $((done_ - tested)) s, total $((done_ - start)) s"
[ "$status" = 0 ]
