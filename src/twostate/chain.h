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
// identity.  The library's transition matrices all come from this file: the
// pruning entries, the mappings and the samplers, the node states and the
// count distribution's normaliser take this operation order (their draws are
// replayed in R bit for bit); the likelihood function and its gradient, and
// every log-likelihood twoStateLogLik() reports, take the prepared chain
// below (twoStateTransition, twoStateBranch), the same matrix to a few ulps
// at one exponential and no division per branch.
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

// The chain at one pair of rates, prepared once for the many branches of a
// pass: s = a + b, the stationary weights pi = (b, a) / s and 1 / s.  Both
// rates 0 (the identity chain) takes pi = (1/2, 1/2), where only
// pi0 + pi1 = 1 matters.
struct TwoStateRates {
    double a = 0.0;     // rate0to1
    double b = 0.0;     // rate1to0
    double s = 0.0;     // a + b
    double pi0 = 0.5;   // b / s
    double pi1 = 0.5;   // a / s
    double invS = 0.0;  // 1 / s when finite, else 0 (then t / s is formed as t (1 - e) / z)
};

inline TwoStateRates twoStateRates(double rate0to1, double rate1to0) {
    TwoStateRates c;
    c.a = rate0to1;
    c.b = rate1to0;
    c.s = rate0to1 + rate1to0;
    if (c.s > 0.0) {
        c.pi0 = rate1to0 / c.s;
        c.pi1 = rate0to1 / c.s;
        const double inv = 1.0 / c.s;
        c.invS = std::isfinite(inv) ? inv : 0.0;
    }
    return c;
}

// e = e^-z and em = 1 - e for z = s t >= 0 from one exponential, each accurate
// to an ulp or two: em from expm1 below z = 1/2 (e = 1 - em near 1 is then
// exact to half an ulp of 1), e from exp above (where 1 - e does not cancel).
inline void twoStateDecay(double z, double& e, double& em) {
    if (z < kExpm1Below) {
        em = -std::expm1(-z);
        e = 1.0 - em;
    } else {
        e = std::exp(-z);
        em = 1.0 - e;
    }
}

// P(t) from a prepared chain, column-major (P00, P10, P01, P11), as
// P = pi + (I - pi) e^-z written without cancellation:
//   P00 = pi0 + pi1 e,  P01 = pi1 em,  P10 = pi0 em,  P11 = pi1 + pi0 e.
// One exponential and no division per branch.  It is the matrix of
// twoStateTransProbInto() to within a few ulps (every entry is within a few
// ulps of the exact value); twoStateTransProbInto() keeps its own operation
// order, in which the samplers, the mappings and the pruning of the entries
// whose draws are replayed in R have always computed it, and costs exp,
// expm1 and four divisions.  The likelihood function, evaluated thousands of
// times per fit or grid, takes this form.
inline void twoStateTransition(TwoStateRates const& c, double t, double* out) {
    double e, em;
    twoStateDecay(c.s * t, e, em);
    out[0] = c.pi0 + c.pi1 * e;
    out[1] = c.pi0 * em;
    out[2] = c.pi1 * em;
    out[3] = c.pi1 + c.pi0 * e;
}

// chi(z) = (1 - e^-z) / z - e^-z >= 0: directly from z = 1/10 up (the
// difference loses less than a factor 50 of precision there), below from
// chi = sum_{n=1..10} (-1)^(n+1) n z^n / (n + 1)!  (the rest is below 1e-18
// of it), by Horner's rule.
inline double twoStateChi(double z, double e, double em) {
    if (z >= 0.1) return em / z - e;
    return z * (1.0 / 2 + z * (-1.0 / 3 + z * (1.0 / 8 + z * (-1.0 / 30 + z * (1.0 / 144 +
           z * (-1.0 / 840 + z * (1.0 / 5760 + z * (-1.0 / 45360 + z * (1.0 / 403200 +
           z * (-1.0 / 3991680))))))))));
}

// One branch of a prepared chain: P(t) as twoStateTransition() gives it
// (column-major in p) and the four numbers that make its derivatives in the
// two rates.  With phi1 = (1 - e) / z and chi = phi1 - e,
//   dP/da = [[-fa, fa], [-ga, ga]],   fa = t (pi0 phi1 + pi1 e),  ga = t pi0 chi,
//   dP/db = [[gb, -gb], [fb, -fb]],   fb = t (pi1 phi1 + pi0 e),  gb = t pi1 chi,
// so that dP/da l = (fa, ga) (l1 - l0) and dP/db l = -(gb, fb) (l1 - l0).
// t phi1 = em / s and t chi = t phi1 - t e are formed without a division
// (from 1 / s prepared once) but below z = 1/10, where t chi comes from its
// series in z: one exponential per branch, as for P alone.
struct TwoStateBranch {
    double p[4];
    double fa, ga, fb, gb;
};

inline void twoStateBranch(TwoStateRates const& c, double t, TwoStateBranch& out) {
    const double z = c.s * t;
    double e, em;
    twoStateDecay(z, e, em);
    out.p[0] = c.pi0 + c.pi1 * e;
    out.p[1] = c.pi0 * em;
    out.p[2] = c.pi1 * em;
    out.p[3] = c.pi1 + c.pi0 * e;
    double tPhi1, tChi;
    if (c.invS > 0.0) {
        tPhi1 = em * c.invS;
        tChi = z >= 0.1 ? tPhi1 - t * e : t * twoStateChi(z, e, em);
    } else {
        // s = 0 (both rates 0) or 1 / s overflowing: z is 0 or tiny.
        tPhi1 = z > 0.0 ? t * (em / z) : t;
        tChi = t * twoStateChi(z, e, em);
    }
    const double te = t * e;
    out.fa = c.pi0 * tPhi1 + c.pi1 * te;
    out.fb = c.pi1 * tPhi1 + c.pi0 * te;
    out.ga = c.pi0 * tChi;
    out.gb = c.pi1 * tChi;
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
