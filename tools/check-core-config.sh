#!/bin/sh
# Checks that the core's Armadillo configuration (src/special/armadillo.h)
# agrees with the one RcppArmadillo gives the package's exports/ units: the
# ARMA_ macros each leaves defined, after Armadillo has read them, must be the
# same, except those that name where output and random numbers go (the core's
# are filled by the host program) and RcppArmadillo's additions to Mat, Col and
# Row.  Needs R's and Rcpp's headers; prints "skipped" where R is missing.
#   sh tools/check-core-config.sh
set -eu
cd "$(dirname "$0")/.."
CXX=${CXX:-g++}
if ! command -v Rscript >/dev/null 2>&1; then
  echo "core config: skipped (no R)"; exit 0
fi
incs=$(Rscript -e 'cat(R.home("include"), system.file("include", package = "Rcpp"), system.file("include", package = "RcppArmadillo"), sep = "\n")' 2>/dev/null) || true
rinc=$(echo "$incs" | sed -n 1p)
rcppinc=$(echo "$incs" | sed -n 2p)
armainc=$(echo "$incs" | sed -n 3p)
if [ -z "$rcppinc" ] || [ -z "$armainc" ]; then
  echo "core config: skipped (Rcpp or RcppArmadillo not installed)"; exit 0
fi
out=${TMPDIR:-/tmp}/morvathen-core-config.$$
mkdir -p "$out"
trap 'rm -rf "$out"' EXIT
# Macros that differ on purpose.
skip='^#define (ARMA_COUT_STREAM|ARMA_CERR_STREAM|ARMA_RNG_ALT|ARMA_EXTRA_[A-Z_]*) '
macros() {
  grep -E '^#define ARMA_' | grep -Ev "$skip" | sort
}
flags="-std=gnu++17 -DNDEBUG -pthread"
printf '#include <RcppArmadillo.h>\n' |
  $CXX $flags -I"$rinc" -I"$rcppinc" -I"$armainc" -dM -E -x c++ - | macros > "$out/exports"
printf '#include "special/armadillo.h"\n' |
  $CXX $flags -Isrc -isystem "$armainc" -dM -E -x c++ - | macros > "$out/core"
if ! diff "$out/exports" "$out/core" > "$out/diff"; then
  echo "core config: the ARMA_ macros of exports/ units (<) and of core units (>) differ:"
  cat "$out/diff"
  exit 1
fi
echo "core config: $(wc -l < "$out/core") ARMA_ macros agree between exports/ and core units"
