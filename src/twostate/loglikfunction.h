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
// Gradient.  The derivatives of every node's inside likelihoods in the two
// rates are carried up the same pass (forward mode, engine/twostatepasses.h):
// for a branch from p to c, m = P L_c and dm = P dL_c + dP L_c, and at p the
// product rule.  With the root's likelihoods r and their derivatives dr
// (rescaled alike, so every ratio is exact):
//   given weights rho:  d log L = rho . dr / rho . r;
//   stationary root:    the same with rho = pi, plus (d pi . r) / (pi . r),
//                       d pi / da = (-pi0, pi0) / s, d pi / db = (pi1, -pi1) / s;
//   rho proportional to r:  log L = log(sum r_s^2) - log(sum r_s), so
//                       d log L = 2 r . dr / r . r - sum dr / sum r.
// dP in closed form from twostate/chain.h (twoStateBranch: one exponential
// per branch, chi = (1 - e^-z) / z - e^-z from its series below z = 1/10, no
// division).  The cost is one pass over six values per node in place of two,
// with no pass down and no memory of the branches.
//
// The value alone is the engine's pass up (engine/passes.h) over the chain's
// prepared transition matrix (twoStateTransition of twostate/chain.h, one
// exponential and no division per branch); the forward pass computes the same
// likelihoods in the same order, so the value is the same bit for bit with or
// without the gradient.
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
