// The log-likelihood of the tip states as a function of the two rates, for
// one tree or every tree of a sample laid out once, and its gradient in the
// two rates.
//
// Layout (R's 1-based numbering, as in likelihood.h): tips 1..n, root n + 1,
// the edge rows in sibling pairs (rows 2k, 2k + 1, 0-based), the pairs in
// post-order with the root's pair last.  The tip rows of the table are the
// tips' likelihoods: (1, 0), (0, 1) or (1, 1) for a state 0, 1 or unknown,
// or two given weights per tip; they are set in one place (tipRows).
//
// Value.  One pass up the tree gives the inside likelihoods L_v(s), rescaled
// by exact powers of two where they fall below 2^-256; the log-likelihood is
// log(sum_s w_s L_root(s)) with root weights w: given weights, the chain's
// stationary distribution (b, a) / (a + b), or the root's own conditional
// likelihoods normalised, w_s = L_root(s) / sum L_root (then the likelihood is
// sum L_root(s)^2 / sum L_root(s)).
//
// Gradient.  For fixed root weights rho, the likelihood is linear in every
// branch's transition matrix, so
//   d log L / d theta = sum over branches of
//     sum_xy U(x) dP(x, y)/d theta L_c(y)  /  sum_xy U(x) P(x, y) L_c(y),
// U(x) the outside likelihood of the branch's top (everything not below the
// branch, with the parent in x), from one pass down the tree.  Every term is
// a ratio, so the rescaling of the rows cancels.  With a = rate0to1,
// b = rate1to0, s = a + b, pi = (b, a) / s, z = s t, e = exp(-z),
// phi1 = (1 - e) / z and chi = phi1 - e (both >= 0, chi from its series below
// z = 1, so nothing cancels):
//   dP/da = t [[-(pi0 phi1 + pi1 e), pi0 phi1 + pi1 e], [-pi0 chi, pi0 chi]]
//   dP/db = t [[pi1 chi, -pi1 chi], [pi1 phi1 + pi0 e, -(pi1 phi1 + pi0 e)]].
// Stationary root: plus sum_s dpi_s L_root(s) / L.  Root weights proportional
// to L_root: log L = log(sum L_s^2) - log(sum L_s), whose derivative is
// 2 g(L_root) - g(1, 1), g(rho) the fixed-weight gradient above: two sets of
// outside likelihoods in the same pass down.
//
// This pass is the two-state specialisation of engine/treepasses.h (the
// same value and gradient for any chain), kept apart for speed: its
// transition matrix P = pi + (I - pi) e^-z takes one exp or expm1 per branch
// (twostate/chain.h's takes both and four divisions, for its short-branch
// arithmetic), and the two sets of outside likelihoods share one pass down.
//
// Plain C++ below the entry; failures throw morvathen::Error (special/core.h).
#ifndef MORVATHEN_TWOSTATE_LOGLIKFUNCTION_H
#define MORVATHEN_TWOSTATE_LOGLIKFUNCTION_H

#include <cstddef>

#include "engine/tree.h"
#include "models/model.h"
#include "special/core.h"

struct RootChoice {
    RootWeighting kind = RootWeighting::Given;
    double weights[2] = {0.5, 0.5};  // for Given: used as they are
};

// One tree: TreeArrays (engine/tree.h), views over the caller's storage.

// The tips of one tree: states (0, 1, -1 unknown) or weights (nTips x 2,
// column-major: the likelihood of the tip's data given state 0, state 1).
struct TipData {
    const int* states = nullptr;
    const double* weights = nullptr;
};

struct LogLikValue {
    double logLik = 0.0;
    double gradient[2] = {0.0, 0.0};         // d logLik / d rate0to1, d rate1to0
    double rootLikelihood[2] = {0.0, 0.0};   // L_root(s) / sum_s L_root(s)
};

// Throws unless the edge rows form a rooted binary tree in the layout above
// (node numbers in range, sibling pairs, post-order, root's pair last).
void checkLogLikLayout(TreeArrays const& tree);

// Rates finite, >= 0, not both 0; given root weights finite, >= 0, not both 0.
void checkLogLikArguments(double rate0to1, double rate1to0, RootChoice const& root);

// The log-likelihood of one tree and, when `gradient`, its gradient.  Node
// numbers are range-checked as they are read; the order is trusted (checked
// once by checkLogLikLayout).  -Inf when the tips have probability 0 (the
// gradient is then NaN).
LogLikValue twoStateLogLikTree(TreeArrays const& tree, TipData const& tips, double rate0to1,
                               double rate1to0, RootChoice const& root, bool gradient);

// The Fitch parsimony score of the tips (a tip with both states possible,
// or weights for both, fits either), for a starting guess of the rates.
int fitchScore(TreeArrays const& tree, TipData const& tips);

// Every tree of a sample: out[i] for trees[i] with tips[i].  The trees are
// independent of each other and run on `threads` threads (special/parallel.h;
// `poll` is the caller's interrupt hook), with the same results for every
// number of threads.
void twoStateLogLikSample(TreeArrays const* trees, TipData const* tips, std::size_t nTrees,
                          double rate0to1, double rate1to0, RootChoice const& root,
                          bool gradient, LogLikValue* out, int threads = 1,
                          morvathen::InterruptPoll const& poll = morvathen::InterruptPoll());

#endif
