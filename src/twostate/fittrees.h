// Maximum-likelihood rates of the two-state chain on every tree of a sample,
// one fit per tree, each on one thread.
//
// The free parameters are the logarithms theta of the free rates: rates =
// base + map exp(theta), where rate r is fixed at base[r] when paramOf[r] is
// 0 and is exp(theta[paramOf[r] - 1]) otherwise (one parameter for both rates
// under equal rates).  The objective is the negative log-likelihood of
// loglikfunction.h, with theta held inside [lo, hi] (the search clamps it
// there and sees a gradient of 0 outside), lo = log(1e-8 / T) and
// hi = log(1e4 nEdges / T), T the total branch length (1 if 0).
//
// The search is Newton's method on theta with the exact gradient and a
// Hessian from central differences of it (k <= 2 parameters, so 2k more
// gradients a step); where that Hessian is not positive definite its
// eigenvalues are reflected and bounded below, and every step is at most 2 in
// each log rate and is halved until the objective falls enough (Armijo).
// Parameters on a bound with the gradient pushing outwards are held there.
// The search stops when every gradient component of the free parameters in
// the log rates is below 1e-9 (times max(1, |objective|)), or when a step no
// longer changes the objective.
//
// After the search, as the single-tree fit does: a free rate with fewer than
// 0.01 expected changes on the tree is set to 0 and the other rate refitted,
// kept if the log-likelihood is within 1e-6 of the first fit ("at 0"); with
// two separate rates, every rate still free is also tried at 0 (the other
// refitted), the best kept if its log-likelihood is higher by more than 1e-6
// (a second maximum on the boundary that the search does not reach); free
// rates where ten times larger rates change the log-likelihood by at most
// 1e-3 are "saturated"; the Hessian of the log-likelihood in the parameters
// whose rates are all free is taken by central differences (step 1e-4) of the
// exact gradient, for the standard errors.
//
// Plain C++ below the entry; failures throw morvathen::Error (special/core.h).
#ifndef MORVATHEN_TWOSTATE_FITTREES_H
#define MORVATHEN_TWOSTATE_FITTREES_H

#include <cstddef>
#include <vector>

#include "special/core.h"
#include "twostate/loglikfunction.h"

struct FitModel {
    double base[2] = {0.0, 0.0};  // the fixed rates (0 where free)
    int paramOf[2] = {1, 2};      // 0: fixed; else the 1-based parameter of the rate
    int k = 2;                    // the number of free parameters, 0..2
};

enum class RateStatus { Free = 0, Fixed = 1, AtZero = 2, Saturated = 3 };

struct TreeFit {
    double rates[2] = {0.0, 0.0};
    double start[2] = {0.0, 0.0};
    double logLik = 0.0;
    RateStatus status[2] = {RateStatus::Free, RateStatus::Free};
    // The Hessian of the log-likelihood in the parameters (k x k,
    // column-major, in the first k * k slots); NaN where not taken.
    double hessian[4] = {NAN, NAN, NAN, NAN};
    double rootLikelihood[2] = {0.5, 0.5};  // L_root(s) / sum L_root at the rates
    double gradientMax = 0.0;   // the largest free gradient component in the log rates
    int convergence = 0;        // 0 success, 1 iteration limit, 52 no step lowers the objective
    int evaluations = 0;        // log-likelihood evaluations (each with its gradient)
    int iterations = 0;
};

// One tree: the layout is checked first.  `start` holds the starting rates;
// a free rate given as NaN starts at the Fitch score of the tips (at least 1)
// over the total branch length.  Throws when the tips have probability 0 at
// the starting rates.
TreeFit fitTwoStateTree(TreeArrays const& tree, TipData const& tips, FitModel const& model,
                        RootChoice const& root, const double start[2], int maxit,
                        morvathen::InterruptPoll const& poll = morvathen::InterruptPoll());

// Every tree: out[i] from trees[i], tips[i], starts[2i], starts[2i + 1], on
// `threads` threads (special/parallel.h); an Error of tree i reaches the caller
// as "tree <labels[i]>: <message>".  The same results for every number of
// threads.
void fitTwoStateTrees(TreeArrays const* trees, TipData const* tips, std::size_t nTrees,
                      FitModel const& model, RootChoice const& root, const double* starts,
                      const int* labels, int maxit, TreeFit* out, int threads,
                      morvathen::InterruptPoll const& poll = morvathen::InterruptPoll());

#endif
