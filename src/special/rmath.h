// The special functions the core takes from outside: densities, log-gamma and
// modified Bessel functions.
//
// The program the core is linked into defines them: the package with R's
// mathematical library (exports/rservices.cpp), so that every value is bit for
// bit the one R computes, the core's test build with implementations of its
// own (tests/core/), accurate to about 1e-13 at the arguments its tests use.
// They are plain arithmetic and touch no R object (R's Bessel routine warns
// where it loses precision, near underflow; the core does not ask it there).
#ifndef MORVATHEN_SPECIAL_RMATH_H
#define MORVATHEN_SPECIAL_RMATH_H

namespace morvathen {
namespace rmath {

// The Poisson probability of x (a whole number >= 0) at mean lambda, or its
// log when giveLog is nonzero (R's dpois).
double dpois(double x, double lambda, int giveLog);

// The gamma density at x of the given shape and scale, or its log when
// giveLog is nonzero (R's dgamma).
double dgamma(double x, double shape, double scale, int giveLog);

// log |Gamma(x)| (R's lgammafn).
double lgammafn(double x);

// The modified Bessel functions of the first kind I_(nu + k)(x) for
// k = 0..n - 1, where n = 1 + floor(alpha) and nu = alpha - floor(alpha),
// written to out[0..n - 1]; with expo 2 each scaled by e^-x (R's
// bessel_i_ex), for x >= 0 and alpha >= 0.  Returns out[n - 1].
double besselIEx(double x, double alpha, double expo, double* out);

}  // namespace rmath
}  // namespace morvathen

#endif
