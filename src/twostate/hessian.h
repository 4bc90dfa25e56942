// The log-likelihood of the tip states of one tree with its exact gradient
// and Hessian in the two rates, from one pass up the tree.
//
// Forward-mode differentiation of the pruning pass to second order: every
// node carries, per state, its inside likelihood L and the five derivatives
// L_a, L_b, L_aa, L_ab, L_bb in the rates a = rate0to1 and b = rate1to0.  A
// branch of length t sends up m(x) = sum_y P(x, y) L(y) and its derivatives
// by the product rule, with P's first and second derivatives in closed form:
// writing u = t phi1(z), z = (a + b) t, phi1(z) = (1 - e^-z) / z,
//   P01 = a u,   P10 = b u,   P00 = 1 - P01,   P11 = 1 - P10,
// and u' = t^2 phi1'(z), u'' = t^3 phi1''(z) the derivatives of u in a + b,
//   dP01/da = u + a u',  dP01/db = a u',  d2P01/da2 = 2 u' + a u'',
//   d2P01/dadb = u' + a u'',  d2P01/db2 = a u''   (P10 likewise, a and b
// swapped).  phi1, phi1' and phi1'' come from their series below z = 1/2
// (as short as z allows; phi1 gives 1 - e^-z = z phi1 without a call of
// expm1) and from the closed forms (e^-z (1 + z) - 1) / z^2 and
// (2 - e^-z (z^2 + 2z + 2)) / z^3 above, so nothing cancels badly.  A parent multiplies its two children's
// messages (Leibniz's rule for the derivatives).  All six values of a node
// are rescaled together by the same power of two when its likelihoods fall
// below 2^-256: the derivatives are linear in L, so only ratios to L are used
// and the rescaling cancels.
//
// Root.  W = sum_s w_s L_root(s) with the given weights, or with the chain's
// stationary distribution (b, a) / (a + b) and its derivatives; with weights
// proportional to the root's conditional likelihoods, W = sum L^2 / sum L.
// Then d log W = dW / W and d2 log W = d2W / W - dW dW' / W^2.
//
// Plain C++ below the entry; failures throw morvathen::Error (special/core.h).
#ifndef MORVATHEN_TWOSTATE_HESSIAN_H
#define MORVATHEN_TWOSTATE_HESSIAN_H

#include <vector>

#include "twostate/loglikfunction.h"

struct LogLikCurvature {
    double logLik = 0.0;
    double gradient[2] = {0.0, 0.0};                  // d logLik / d rate0to1, d rate1to0
    double hessian[2][2] = {{0.0, 0.0}, {0.0, 0.0}};  // second derivatives in the rates
    double rootLikelihood[2] = {0.0, 0.0};            // L_root(s) / sum_s L_root(s)
};

// One tree in the layout of loglikfunction.h (checked once by
// checkLogLikLayout; node numbers are range-checked as they are read).
// -Inf when the tips have probability 0 (gradient and Hessian are then NaN).
LogLikCurvature twoStateLogLikHessian(TreeArrays const& tree, TipData const& tips,
                                      double rate0to1, double rate1to0, RootChoice const& root);

// The same with the node table in `work` (grown when too small, otherwise
// reused: repeated passes over one tree allocate once).
LogLikCurvature twoStateLogLikHessian(TreeArrays const& tree, TipData const& tips,
                                      double rate0to1, double rate1to0, RootChoice const& root,
                                      std::vector<double>& work);

// The same carried to log rates: for theta_r = log rate_r,
//   d logLik / d theta_r = rate_r g_r,
//   d2 logLik / d theta_r d theta_q = rate_r rate_q H_rq + [r == q] rate_r g_r.
void toLogRates(LogLikCurvature const& c, double rate0to1, double rate1to0, double gradient[2],
                double hessian[2][2]);

#endif
