// The log-likelihood of the tip states at many pairs of rates, on every tree
// of a sample: the integrand of the rates' posterior by quadrature, the
// proposal grid of the mixed sampler, the search for the maximum.
//
// The tree sample is read in place, in the stacked layout of twostate/
// sample.h.  Every (pair, tree) is an item of its own, computed by the
// single-tree log-likelihood into its own slot, so the result is the same
// for every number of threads.
#ifndef MORVATHEN_TWOSTATE_RATESGRID_H
#define MORVATHEN_TWOSTATE_RATESGRID_H

#include <cstddef>

#include "special/core.h"
#include "twostate/sample.h"

// How the root distribution is taken at each pair of rates: the given
// weights, the chain's stationary distribution at the pair, or weights
// proportional to the root's conditional likelihoods at the pair (the
// likelihood is then (L0^2 + L1^2) / (L0 + L1) for the root row (L0, L1)).
enum class GridRoot { Fixed, Stationary, Conditional };

// Checks the node numbers of every tree (the pruning pass reads them).
void checkSampleNodes(TreeSampleView const& sample);

// With sample.tipWeights set, the tips' weights replace their states.
// out[p + nPairs * j] = log-likelihood of the tip states of tree j at the
// rates (rate0to1[p], rate1to0[p]); -Inf where the tips are impossible, NaN
// at a pair with a negative or non-finite rate or with both rates 0.  Runs
// on `threads` threads; `interrupt` is R's hook on the calling thread.
void twoStateLogLikGrid(TreeSampleView const& sample, const double* rate0to1,
                        const double* rate1to0, std::size_t nPairs, GridRoot root,
                        const double rootWeights[2], int threads, double* out,
                        morvathen::InterruptPoll const& interrupt);

#endif
