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
// The search is Newton's method on theta with the exact gradient and Hessian
// (hessian.h: one pass up the tree gives the value and both; a pass asked for
// twice at the same rates is taken once); where that Hessian is not positive
// definite its eigenvalues are reflected and bounded below and the step is at
// most 0.5 in each log rate (else 2); a full step is tried with its
// curvature, shorter ones (halved until the objective falls enough, Armijo)
// by their value first, and a full step whose change of the objective is
// below its rounding is taken when it lowers the gradient.  A rate whose
// log-likelihood rises linearly all the way to 0 (fittrees.cpp says when)
// goes to the lower bound in one step.  Parameters on a bound with the
// gradient pushing outwards are held there.  The search stops when every
// gradient component of the free parameters in the log rates is below 1e-9
// (times max(1, |objective|)), or when a step no longer changes the
// objective.  Two free rates from equal starting rates are first searched
// along the line of equal rates (one parameter, to a gradient of 1e-4: it
// only gives the start), the two-rate search starting at its maximum unless
// it ran to a bound.
//
// After the search: a free rate with fewer than
// 0.01 expected changes on the tree is set to 0 and the other rate refitted,
// kept if the log-likelihood is within 1e-6 of the first fit ("at 0"); with
// two separate rates, every rate still free is also tried at 0 (the other
// refitted), the best kept if its log-likelihood is higher by more than 1e-6
// (a second maximum on the boundary that the search does not reach), and
// then the two-rate search runs again from near that boundary maximum (the
// rate at 0 at a tenth of the other), its result kept when higher by more
// than 1e-6 with both rates above 0.01 expected changes (the search had
// stopped at a lower of two inner maxima).  A boundary is not searched where
// an upper bound of its likelihood in closed form (fittrees.cpp) shows it
// cannot be higher, and a search of it stops once its Newton steps show it
// will not be (the outcome is the same); free
// rates where ten times larger rates change the log-likelihood by at most
// 1e-3 are "saturated"; the Hessian of the log-likelihood in the parameters
// whose rates are all free is the exact one, for the standard errors.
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
