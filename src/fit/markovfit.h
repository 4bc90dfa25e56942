// Maximum likelihood for a chain of k states whose rates come from an index
// matrix (models/smallmodel.h), on one tree, from several starting points at
// once.
//
// The search runs in the logs of the free rates, theta_i = log r_i, inside a
// box [lower, upper]; rates not free are held at 0.  The objective is
// f(theta) = -log L(exp(theta)), its gradient the engine's exact gradient
// times the rates (d f / d theta_i = -r_i d log L / d r_i).
//
// Each start runs a projected quasi-Newton search (BFGS on the inverse
// Hessian): a coordinate at a bound whose gradient pushes it outwards is held
// there; the others take the step -H g, at most kMaxLogStep in any log rate,
// shortened until f falls by the Armijo fraction of the predicted decrease;
// H is updated when the curvature s'y is positive and set back to a scaled
// identity when the set of held coordinates changes or a step fails.  The
// search ends when the gradient of the coordinates not held falls below
// kGradientTolerance (relative to max(1, |f|)), when f changes by less than
// kValueTolerance (relative) over kStallSteps steps, or at `maxit` steps (the
// end's code is then 1).  Newton steps follow, with the Hessian from central
// differences of the exact gradient, while that Hessian is positive definite
// and the gradient is above 1e-9 (relative): they take a flat direction to
// its maximum to many more digits than the quasi-Newton end.
//
// A point where the tips have probability 0 (or where the passes fail) has
// f = +Inf and is backed away from; a start there ends at once with f = +Inf.
//
// Starts run on `threads` threads (special/parallel.h), one start per item:
// the ends do not depend on the number of threads, bit for bit.
#ifndef MORVATHEN_FIT_MARKOVFIT_H
#define MORVATHEN_FIT_MARKOVFIT_H

#include <cstddef>
#include <vector>

#include "engine/tree.h"
#include "models/model.h"
#include "special/core.h"

namespace markovfit {

// The data and the model of a fit: views over the caller's storage.
struct Problem {
    TreeArrays tree;
    const double* tipRows = nullptr;  // nTips x k, column-major
    std::vector<int> index;           // k x k, column-major; 0 none, p the p-th rate
    std::size_t k = 0;
    std::size_t nParams = 0;
    RootWeighting rootKind = RootWeighting::Given;
    const double* rootWeights = nullptr;  // k values, for Given
};

// The log-likelihood at `rates` (nParams values >= 0) and, when asked, its
// gradient in the rates; -Inf (gradient NaN) where the tips are impossible
// or the passes fail on these rates.
struct Point {
    double logLik = 0.0;
    std::vector<double> gradient;
};
Point evaluate(Problem const& problem, std::vector<double> const& rates, bool gradient);

struct Settings {
    double lower = -20.0, upper = 10.0;  // the box of every log rate
    int maxit = 1000;                    // quasi-Newton steps per start
    int newtonSteps = 20;                // Newton steps after it, at most
};

struct End {
    std::vector<double> theta;  // the free log rates at the end
    double value = 0.0;         // -log L there (+Inf: impossible)
    int convergence = 0;        // 0 converged, 1 the step limit
    int iterations = 0;
    int evaluations = 0;
};

// One search per row of `starts` (nStarts x free.size(), column-major: the
// log rates of the free parameters, 0-based in `free`), the others held at 0.
std::vector<End> fitStarts(Problem const& problem, std::vector<std::size_t> const& free,
                           const double* starts, std::size_t nStarts, Settings const& settings,
                           int threads, morvathen::InterruptPoll const& poll);

// The Hessian of log L in the logs of the rates of `free` at `rates` (the
// others as given), by central differences of the exact gradient with step
// h; free.size() x free.size(), column-major, symmetrised.  The 2 free.size()
// gradients are spread over the threads.
std::vector<double> logRateHessian(Problem const& problem, std::vector<double> const& rates,
                                   std::vector<std::size_t> const& free, double h, int threads,
                                   morvathen::InterruptPoll const& poll);

}  // namespace markovfit

#endif
