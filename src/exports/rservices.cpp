// What the core takes from its host program, defined by R: the random numbers
// of special/random.h from R's generator, the special functions of
// special/rmath.h from R's mathematical library, and the streams Armadillo
// prints to (special/armadillo.h) as R's console.
//
// Each is one call of R's own function with the same arguments, so every
// draw and every value is the one the core got when it called R directly.
#include <RcppArmadillo.h>

#include <Rmath.h>

#include "special/armadillo.h"
#include "special/random.h"
#include "special/rmath.h"

namespace morvathen {

std::ostream& armaOutputStream() { return Rcpp::Rcout; }
std::ostream& armaErrorStream() { return Rcpp::Rcerr; }

namespace rng {

double uniform() { return unif_rand(); }
double normal() { return norm_rand(); }
double gamma(double shape, double scale) { return Rf_rgamma(shape, scale); }

}  // namespace rng

namespace rmath {

double dpois(double x, double lambda, int giveLog) { return Rf_dpois(x, lambda, giveLog); }
double dgamma(double x, double shape, double scale, int giveLog) {
    return Rf_dgamma(x, shape, scale, giveLog);
}
double lgammafn(double x) { return Rf_lgammafn(x); }
double besselIEx(double x, double alpha, double expo, double* out) {
    return Rf_bessel_i_ex(x, alpha, expo, out);
}

}  // namespace rmath

}  // namespace morvathen
