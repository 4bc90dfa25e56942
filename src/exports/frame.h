// The frame of every .Call entry: R's error and interrupt handling around the
// entry's body, with the core's exceptions turned into their R conditions.
//
//   extern "C" SEXP morvathen_x(SEXP a) {
//       MORVATHEN_BEGIN
//       ... convert the arguments, call the core, wrap the result ...
//       MORVATHEN_END
//   }
//
// MORVATHEN_END rethrows morvathen::Error as the error Rcpp::stop raises (class
// Rcpp::exception, with the entry's call), morvathen::IndexOutOfBounds as
// Rcpp's index_out_of_bounds and morvathen::Interrupted as R's interrupt;
// every other exception reaches R's handlers as it is.
#ifndef MORVATHEN_EXPORTS_FRAME_H
#define MORVATHEN_EXPORTS_FRAME_H

// RcppArmadillo.h comes before every core header: a core header first would
// have brought Armadillo without Rcpp's conversions (special/armadillo.h).
#if defined(ARMA_INCLUDES) && !defined(RcppArmadillo__RcppArmadilloForward__h)
#error "include the exports/ headers (RcppArmadillo.h) before the core's headers"
#endif
#include <RcppArmadillo.h>

#include "special/core.h"

namespace morvathen {

// Called in a catch block: rethrows the exception in flight, translated.
[[noreturn]] inline void rethrowForR() {
    try {
        throw;
    } catch (const IndexOutOfBounds& e) {
        throw Rcpp::index_out_of_bounds(e.what());
    } catch (const Interrupted&) {
        throw Rcpp::internal::InterruptedException();
    } catch (const Error& e) {
        throw Rcpp::exception(e.what());
    }
}

namespace detail {
inline void pollR(void*) { Rcpp::checkUserInterrupt(); }
}  // namespace detail

// The interrupt hook of R's thread: asks R for a pending user interrupt and,
// if there is one, raises it through the frame (destructors run on the way).
inline InterruptPoll rInterruptPoll() { return InterruptPoll(&detail::pollR); }

}  // namespace morvathen

#define MORVATHEN_BEGIN \
    BEGIN_RCPP          \
    try {
#define MORVATHEN_END                  \
    }                                  \
    catch (...) {                      \
        ::morvathen::rethrowForR();    \
    }                                  \
    END_RCPP

#endif
