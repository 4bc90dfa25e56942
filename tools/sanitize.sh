#!/bin/sh
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer (from
# a copy of the sources, so that the plain build's objects are left alone)
# twice: into output/sanitize/lib as it is normally built, and into
# output/sanitize/lib-nodebug with -DARMA_NO_DEBUG, where the matrix library's
# own bounds and size checks are compiled out, so that nothing the package
# relies on for memory safety rests on them.  With the sanitizer runtime
# preloaded into R it then runs, on each build, the test suite and the fuzz
# harness.  Any sanitizer report stops the process that hit it and fails the
# run.  Then, where R starts under ThreadSanitizer, a third build runs the
# threaded paths (tools/fuzz/threads.R) under it.
#   sh tools/sanitize.sh [fuzz cases, default 1500]
# With 0 fuzz cases (the CI run) the ARMA_NO_DEBUG build runs the tests of
# malformed input only (the entry frame, the pruning, convolution, mapping,
# sampler and node-state rejections, and the kept fuzz cases), not the whole
# suite.
set -eu
cd "$(dirname "$0")/.."
CASES=${1:-1500}
OUT=output/sanitize
SAN="-fsanitize=address,undefined,bounds-strict -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
ASAN_RT=$(gcc -print-file-name=libasan.so)
mkdir -p "$OUT"
start=$(date +%s)

rm -rf "$OUT/pkg" && mkdir -p "$OUT/pkg"
tar --exclude='./.git' --exclude='./.lib*' --exclude='./output' --exclude='*.o' --exclude='*.so' \
    -cf - . | (cd "$OUT/pkg" && tar -xf -)

# build <library> <extra compiler flags>
build() {
  lib=$1
  extra=$2
  mkdir -p "$lib"
  # A lock left by an interrupted build of this library.
  rm -rf "$lib/00LOCK-pkg"
  # R's link step does not pass CXXFLAGS, so the sanitizer flags go to LDFLAGS too.
  cat > "$lib.Makevars" <<MK
CFLAGS = -g -O1 $SAN
CXXFLAGS = -g -O1 $SAN $extra
CXX11FLAGS = -g -O1 $SAN $extra
CXX14FLAGS = -g -O1 $SAN $extra
CXX17FLAGS = -g -O1 $SAN $extra
LDFLAGS = $SAN
MK
  echo "sanitize: building into $lib ${extra:-(default flags)}"
  if ! R_MAKEVARS_USER="$PWD/$lib.Makevars" MAKEFLAGS=-j8 R CMD INSTALL --preclean --no-test-load \
      --library="$lib" "$OUT/pkg" > "$lib.install.log" 2>&1; then
    cat "$lib.install.log"; exit 1
  fi
  grep -q -- '-fsanitize=address' "$lib.install.log" || { echo "sanitizer flags not used"; exit 1; }
  if [ -n "$extra" ]; then
    grep -q -- "$extra" "$lib.install.log" || { echo "flags $extra not used"; exit 1; }
  fi
}

# The whole suite runs in one R process, whose resident size under the
# sanitizer (shadow memory and quarantine included) reaches about 3 GB.  With
# a resident-size limit the allocator would start returning NULL to every
# caller once the limit is passed, R's own allocations included, and the
# process would die far from any fault of ours; so the suite has none.  Absurd
# single allocations still come back as NULL (an allocation error).  The fuzz
# harness gives its children a limit of their own.
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=4096:rss_limit_mb=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0

# run <library> <name> <test file filter, empty for all>
run() {
  lib=$1
  name=$2
  filter=$3
  log="$OUT/tests$name.log"
  echo "sanitize: test suite${filter:+ (files matching $filter)} on $lib"
  LD_PRELOAD="$ASAN_RT" Rscript tools/fuzz/suite.R "$lib" "$filter" > "$log" 2>&1 || status=1
  grep -E '^failed: ' "$log" || true
  grep -E '^[0-9]+ passed, [0-9]+ failed' "$log" || echo "sanitize: the test suite did not finish (see $log)"
  if grep -n -A30 'AddressSanitizer\|runtime error:\|UndefinedBehaviorSanitizer' "$log" > "$OUT/test-reports$name.txt"; then
    echo "sanitize: reports during the test suite:"; head -60 "$OUT/test-reports$name.txt"; status=1
  fi
  echo "sanitize: fuzz harness, $CASES cases on $lib"
  Rscript tools/fuzz/fuzz.R --mode asan --lib "$lib" --cases "$CASES" --seed 2 --out "$OUT/fuzz$name" \
    > "$OUT/fuzz$name.log" 2>&1 || status=1
  sed -n '1,/^error messages/p' "$OUT/fuzz$name/summary.txt" 2>/dev/null || tail -n 25 "$OUT/fuzz$name.log"
  sed -n '/failing cases$/,$p' "$OUT/fuzz$name/summary.txt" 2>/dev/null | head -60
}

build "$OUT/lib" ""
build "$OUT/lib-nodebug" "-DARMA_NO_DEBUG"
built=$(date +%s)
run "$OUT/lib" "" ""
tested=$(date +%s)
if [ "$CASES" = 0 ]; then
  run "$OUT/lib-nodebug" "-nodebug" "entry-frame|pruning|convolve|mapping|gibbs|ancestral|numerical-edges|fuzz|threads"
else
  run "$OUT/lib-nodebug" "-nodebug" ""
fi
done_=$(date +%s)

# The threaded paths under ThreadSanitizer, where this toolchain and R can run
# it (the suite above runs them under AddressSanitizer as well).  R's own
# binary is started directly: the shell scripts in front of it do not run
# with the ThreadSanitizer runtime preloaded.
TSAN_RT=$(gcc -print-file-name=libtsan.so)
RBIN="$(R RHOME)/bin/exec/R"
if [ -f "$TSAN_RT" ] && R_HOME="$(R RHOME)" LD_PRELOAD="$TSAN_RT" "$RBIN" --vanilla -s -e 'invisible()' \
    > /dev/null 2>&1; then
  TLIB="$OUT/lib-tsan"
  mkdir -p "$TLIB"
  rm -rf "$TLIB/00LOCK-pkg"
  TSAN="-fsanitize=thread"
  cat > "$TLIB.Makevars" <<MK
CFLAGS = -g -O1 $TSAN
CXXFLAGS = -g -O1 $TSAN
CXX11FLAGS = -g -O1 $TSAN
CXX14FLAGS = -g -O1 $TSAN
CXX17FLAGS = -g -O1 $TSAN
LDFLAGS = $TSAN
MK
  echo "sanitize: building into $TLIB (ThreadSanitizer)"
  if ! R_MAKEVARS_USER="$PWD/$TLIB.Makevars" MAKEFLAGS=-j8 R CMD INSTALL --preclean --no-test-load \
      --library="$TLIB" "$OUT/pkg" > "$TLIB.install.log" 2>&1; then
    cat "$TLIB.install.log"; exit 1
  fi
  echo "sanitize: threaded paths under ThreadSanitizer"
  R_HOME="$(R RHOME)" LD_PRELOAD="$TSAN_RT" TSAN_OPTIONS="halt_on_error=1:report_signal_unsafe=0" \
    "$RBIN" --vanilla -s -f tools/fuzz/threads.R --args "$TLIB" > "$OUT/tsan.log" 2>&1 || status=1
  if grep -n -A30 'ThreadSanitizer' "$OUT/tsan.log" > "$OUT/tsan-reports.txt"; then
    echo "sanitize: ThreadSanitizer reports:"; head -60 "$OUT/tsan-reports.txt"; status=1
  fi
  grep -q '^threads: done' "$OUT/tsan.log" || { echo "sanitize: the threaded run did not finish:"; tail -20 "$OUT/tsan.log"; status=1; }
  grep '^threads: done' "$OUT/tsan.log" || true
else
  echo "sanitize: R does not start under ThreadSanitizer here; the threaded paths ran under AddressSanitizer in the suite"
fi
tsanDone=$(date +%s)
echo "sanitize: builds $((built - start)) s, default build $((tested - built)) s, ARMA_NO_DEBUG build $((done_ - tested)) s, ThreadSanitizer $((tsanDone - done_)) s, total $((tsanDone - start)) s"
exit $status
