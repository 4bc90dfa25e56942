// Arithmetic of the two-state continuous-time Markov chain: rate matrix,
// transition probabilities over one branch, an inverse-cdf draw of an index,
// and the complete-data log posterior of the two rates under gamma priors.
//
// States are 0 and 1; rates are always passed as (0-to-1 rate, 1-to-0 rate).
// Matrices are indexed (state before, state after).
#ifndef MORVATHEN_TWOSTATE_CHAIN_H
#define MORVATHEN_TWOSTATE_CHAIN_H

#include <cmath>
#include <cstddef>
#include <limits>

#include "special/core.h"
#include "special/random.h"

// Q = [[-a, a], [b, -b]].
arma::mat twoStateRateMatrix(double rate0to1, double rate1to0);

// Below this z = s t the changes' probabilities 1 - e^-z come from expm1.
// At and above it the plain differences a - e a, with e = e^-z <= e^-0.5,
// lose at most a bit or two and are kept as they are.
constexpr double kExpm1Below = 0.5;

// P(t) = exp(Q t), in closed form, for rates a (0 to 1) and b (1 to 0),
// s = a + b, z = s t, e = e^-z:
//   P00 = (e a + b) / s,   P01 = a (1 - e) / s,
//   P10 = b (1 - e) / s,   P11 = (e b + a) / s,
// with 1 - e = -expm1(-z) taken as (a / s)(1 - e) below z = 0.5 and as
// (a - e a) / s above, so that every entry is within a few ulps of the exact
// value for every z from 0 to the largest double (for a branch of 1e-16 the
// plain difference would be off by half its value).  Both rates 0: the
// identity.  The one transition matrix of the whole library: the likelihood,
// the mappings and the sampler, the node states and the count distribution's
// normaliser all take it from here.
arma::mat twoStateTransProb(double rate0to1, double rate1to0, double t);

// The same four entries written column-major into out[0..3]
// (P00, P10, P01, P11), with the same arithmetic.
inline void twoStateTransProbInto(double rate0to1, double rate1to0, double t, double* out) {
    const double a = rate0to1;
    const double b = rate1to0;
    const double s = a + b;
    if (s == 0.0) {
        out[0] = 1.0;
        out[1] = 0.0;
        out[2] = 0.0;
        out[3] = 1.0;
        return;
    }
    const double z = s * t;
    const double e = std::exp(-z);
    out[0] = (e * a + b) / s;
    out[3] = (e * b + a) / s;
    if (z < kExpm1Below) {
        const double em = -std::expm1(-z);
        out[2] = (a / s) * em;
        out[1] = (b / s) * em;
    } else {
        out[2] = (a - e * a) / s;
        out[1] = (b - e * b) / s;
    }
}

// The smallest index j whose running sum of normalised weights exceeds u;
// the length of w when none does (a degenerate weight vector).
int sampleOnce(arma::Col<double> w, double u);

// Same, reading n weights in place.
int sampleOnce(const double* w, std::size_t n, double u);

// Same, reading two weights in place (no copy); identical arithmetic.
int sampleOnce2(double w0, double w1, double u);

// count0to1 log a + count1to0 log b - time0 a - time1 b + the two log gamma
// prior densities (shape, rate), with 0 log 0 = 0 (no changes of a kind at
// rate 0) and -Inf for changes of a kind at rate 0: never NaN unless an
// argument is.
// x holds the four statistics (count0to1, count1to0, time0, time1) in its
// first n >= 4 values; fewer are an IndexOutOfBounds.
double twoStateCompleteDataLogPosterior(const double* x, std::size_t n, double rate0to1,
                                        double rate1to0, double priorShape0to1,
                                        double priorRate0to1, double priorShape1to0,
                                        double priorRate1to0);

// A gamma variate from R's generator, rgamma(shape, scale), except that a
// draw below the smallest positive normal double (0 when it underflows)
// becomes that double.
// Under a vague prior (shape 0.001) with no change of a kind, R's generator
// returns exactly 0 for a good share of the draws; every later step needs a
// positive rate (a uniformization rate, log rates in the log posterior), and
// any value below 1e-308 stands for the same chain.  Must run on R's thread.
inline double drawPositiveGamma(double shape, double scale) {
    const double x = morvathen::rng::gamma(shape, scale);
    const double smallest = std::numeric_limits<double>::min();
    return x < smallest ? smallest : x;
}

// One uniform strictly inside (0, 1) from R's generator, as runif(1) draws it.
// Must run on R's thread inside an RNG scope.
inline double drawUniform() {
    double u;
    do {
        u = morvathen::rng::uniform();
    } while (u <= 0.0 || u >= 1.0);
    return u;
}

#endif
