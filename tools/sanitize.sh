#!/bin/sh
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into
# output/sanitize/lib (from a copy of the sources, so that the plain build's objects are
# left alone) and runs, with the sanitizer runtime preloaded into R, the whole
# test suite and then the fuzz harness.  Any sanitizer report stops the
# process that hit it and fails the run.
#   sh tools/sanitize.sh [fuzz cases, default 1500]
set -eu
cd "$(dirname "$0")/.."
CASES=${1:-1500}
LIB=output/sanitize/lib
OUT=output/sanitize
SAN="-fsanitize=address,undefined,bounds-strict -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
ASAN_RT=$(gcc -print-file-name=libasan.so)
mkdir -p "$LIB" "$OUT"
# A lock left by an interrupted build of this library.
rm -rf "$LIB/00LOCK-pkg"
start=$(date +%s)

# R's link step does not pass CXXFLAGS, so the sanitizer flags go to LDFLAGS too.
cat > "$OUT/Makevars" <<MK
CFLAGS = -g -O1 $SAN
CXXFLAGS = -g -O1 $SAN
CXX11FLAGS = -g -O1 $SAN
CXX14FLAGS = -g -O1 $SAN
CXX17FLAGS = -g -O1 $SAN
LDFLAGS = $SAN
MK
rm -rf "$OUT/pkg" && mkdir -p "$OUT/pkg"
tar --exclude='./.git' --exclude='./.lib*' --exclude='./output' --exclude='*.o' --exclude='*.so' \
    -cf - . | (cd "$OUT/pkg" && tar -xf -)
echo "sanitize: building into $LIB"
if ! R_MAKEVARS_USER="$PWD/$OUT/Makevars" MAKEFLAGS=-j8 R CMD INSTALL --preclean --no-test-load \
    --library="$LIB" "$OUT/pkg" > "$OUT/install.log" 2>&1; then
  cat "$OUT/install.log"; exit 1
fi
grep -q -- '-fsanitize=address' "$OUT/install.log" || { echo "sanitizer flags not used"; exit 1; }
built=$(date +%s)

export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=4096:rss_limit_mb=4096"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
echo "sanitize: test suite"
LD_PRELOAD="$ASAN_RT" Rscript tools/fuzz/suite.R "$LIB" > "$OUT/tests.log" 2>&1 || status=1
grep -E '^[0-9]+ passed, [0-9]+ failed' "$OUT/tests.log" || echo "sanitize: the test suite did not finish (see $OUT/tests.log)"
if grep -n -A30 'AddressSanitizer\|runtime error:\|UndefinedBehaviorSanitizer' "$OUT/tests.log" > "$OUT/test-reports.txt"; then
  echo "sanitize: reports during the test suite:"; head -60 "$OUT/test-reports.txt"; status=1
fi
tested=$(date +%s)

echo "sanitize: fuzz harness, $CASES cases"
Rscript tools/fuzz/fuzz.R --mode asan --lib "$LIB" --cases "$CASES" --seed 2 --out "$OUT/fuzz" \
  > "$OUT/fuzz.log" 2>&1 || status=1
sed -n '1,/^error messages/p' "$OUT/fuzz/summary.txt" 2>/dev/null || tail -n 25 "$OUT/fuzz.log"
sed -n '/failing cases$/,$p' "$OUT/fuzz/summary.txt" 2>/dev/null | head -60
done_=$(date +%s)
echo "sanitize: build $((built - start)) s, test suite $((tested - built)) s, fuzz $((done_ - tested)) s, total $((done_ - start)) s"
exit $status
