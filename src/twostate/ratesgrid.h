// The log-likelihood of the tip states at many pairs of rates, on every tree
// of a sample: the integrand of the rates' posterior by quadrature, the
// proposal grid of the mixed sampler, the maximisation over the rates.
//
// The tree sample is read in place, in the stacked layout of the Gibbs
// sampler: nTrees edge matrices of nEdges rows (edges x 2 x trees,
// column-major, R's 1-based node numbers, sibling pairs in post-order), the
// branch lengths as an nEdges x nTrees matrix and the tip states (0, 1 or -1)
// as an nTips x nTrees matrix.  Pairs are independent of each other and of
// the trees: the loops below are where threads can share the work; the
// result does not depend on the order in which the pairs are taken.
#ifndef MORVATHEN_TWOSTATE_RATESGRID_H
#define MORVATHEN_TWOSTATE_RATESGRID_H

#include <cstddef>

#include "special/core.h"

struct TreeSampleView {
    const int* edgeArray = nullptr;
    const double* branchLengths = nullptr;
    const int* tipStates = nullptr;
    int nEdges = 0;
    int nTrees = 0;
    int nTips = 0;
};

// How the root distribution is taken at each pair of rates: the given
// weights, or the chain's stationary distribution at the pair.
enum class GridRoot { Fixed, Stationary };

// Checks the node numbers of every tree (the pruning pass reads them).
void checkTreeSampleView(TreeSampleView const& sample);

// out[p + nPairs * j] = log-likelihood of the tip states of tree j at the
// rates (rate0to1[p], rate1to0[p]); -Inf where the tips are impossible, NaN
// at a pair with a negative or non-finite rate or with both rates 0.  `interrupt` is polled between blocks of pairs.
void twoStateLogLikGrid(TreeSampleView const& sample, const double* rate0to1,
                        const double* rate1to0, std::size_t nPairs, GridRoot root,
                        const double rootWeights[2], double* out,
                        morvathen::InterruptPoll const& interrupt);

#endif
