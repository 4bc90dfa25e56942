// Armadillo for the numerical core, configured as the package's R build
// configures it, without any of R's or Rcpp's headers.
//
// One program holds two kinds of translation unit: the core's (twostate/,
// convolve/, special/), which include this header, and the boundary's
// (exports/), which include RcppArmadillo.h.  Armadillo is header-only, so
// every class and inline function it instantiates in both must be the same in
// both.  The macros below are those RcppArmadillo sets (its config headers and
// RcppArmadilloForward.h), so that:
//   - the word size agrees: uword is 32 bits (ARMA_32BIT_WORD) unless the
//     build asks for ARMA_64BIT_WORD, as RcppArmadillo does;
//   - LAPACK and BLAS are called directly (ARMA_USE_LAPACK, ARMA_USE_BLAS,
//     ARMA_DONT_USE_WRAPPER), with R's LAPACK_LIBS and BLAS_LIBS in the
//     package and -llapack -lblas in the core's own test build;
//   - OpenMP is asked for and, as no unit is compiled with -fopenmp, turned
//     off again by Armadillo itself in both kinds of unit;
//   - Armadillo's console output goes to the streams returned by
//     armaOutputStream() and armaErrorStream() (below): R's console through
//     Rcpp's Rcout and Rcerr in the package (exports/rservices.cpp), the
//     process's std::cout and std::cerr in the core's test build, so what
//     Armadillo prints from a core unit (its warnings; with
//     ARMA_PRINT_EXCEPTIONS, the "error: ..." line before it raises) reaches
//     R's console as it does from an exports unit;
//   - Armadillo's own random numbers (randu, randn, randi) come from the
//     core's generator (special/random.h), the one R's generator fills in the
//     package, through special/armadillorng.h, which replays what
//     RcppArmadillo's R-based generator does draw for draw.
// The only differences left are the constructors from Rcpp vectors and
// matrices that RcppArmadillo adds to Mat, Col and Row (member templates: no
// data member, no virtual function, so the same layout), and the bodies of the
// stream and random-number functions, which do the same in the package.
// tools/check-core-config.sh compares the ARMA_ macros of both kinds of unit
// (`make core-test` runs it wherever R's headers are installed).
//
// In a boundary unit RcppArmadillo.h must come before any core header: it
// brings Armadillo with Rcpp's additions, and this header then leaves it as it
// is.  The reverse order is an error (exports/frame.h checks for it).
#ifndef MORVATHEN_SPECIAL_ARMADILLO_H
#define MORVATHEN_SPECIAL_ARMADILLO_H

#include <ostream>

#include "special/random.h"

namespace morvathen {

// The streams Armadillo prints its messages to; defined by the program the
// core is linked into.
std::ostream& armaOutputStream();
std::ostream& armaErrorStream();

}  // namespace morvathen

#if !defined(RcppArmadillo__RcppArmadilloForward__h)

#if defined(ARMA_INCLUDES)
#error "Armadillo was included before special/armadillo.h: include the core's headers (or RcppArmadillo.h in exports/) first"
#endif

#if !defined(ARMA_USE_LAPACK)
#define ARMA_USE_LAPACK
#endif
#if !defined(ARMA_USE_BLAS)
#define ARMA_USE_BLAS
#endif
#define ARMA_HAVE_STD_ISFINITE
#define ARMA_HAVE_STD_ISINF
#define ARMA_HAVE_STD_ISNAN
#define ARMA_HAVE_STD_SNPRINTF
#if defined(__GNUC__) && defined(_WIN64) || defined(__FreeBSD__)
#undef ARMA_HAVE_STD_SNPRINTF
#endif

#if !defined(ARMA_COUT_STREAM)
#define ARMA_COUT_STREAM morvathen::armaOutputStream()
#endif
#if !defined(ARMA_CERR_STREAM)
#define ARMA_CERR_STREAM morvathen::armaErrorStream()
#endif

#if defined(WIN32) || defined(_WIN32)
#define ARMA_CRIPPLED_LAPACK 1
#endif
#if !defined(ARMA_USE_OPENMP)
#define ARMA_USE_OPENMP 1
#endif
#define ARMA_DONT_PRINT_OPENMP_WARNING 1

#if !defined(ARMA_64BIT_WORD)
#define ARMA_32BIT_WORD 1
#endif

#define ARMA_RNG_ALT special/armadillorng.h
#define ARMA_DONT_USE_WRAPPER
#if !defined(RCPPARMADILLO_FORCE_DEPRECATE)
#define ARMA_IGNORE_DEPRECATED_MARKER
#endif

#include <armadillo>

#endif  // !RcppArmadillo__RcppArmadilloForward__h

#endif
