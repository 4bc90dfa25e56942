// A tree sample in the stacked layout of the log-likelihood function, read
// at the .Call boundary: the edge array (integer, edges x 2 x trees), the
// branch lengths (double, edges x trees) and the tips (integer states, tips x
// trees, or double weights, tips x 2 x trees), as views of the R objects.
// The node numbers are not checked here (checkLogLikLayout does that, per
// tree, before they are used).
#ifndef MORVATHEN_EXPORTS_STACKED_H
#define MORVATHEN_EXPORTS_STACKED_H

// RcppArmadillo.h comes before every core header: a core header first would
// have brought Armadillo without Rcpp's conversions (special/armadillo.h).
#if defined(ARMA_INCLUDES) && !defined(RcppArmadillo__RcppArmadilloForward__h)
#error "include the exports/ headers (RcppArmadillo.h) before the core's headers"
#endif
#include <RcppArmadillo.h>

#include <vector>

#include "twostate/loglikfunction.h"

namespace morvathen {

struct StackedSample {
    int nEdges = 0;
    int nTrees = 0;
    int nTips = 0;
    bool weighted = false;
    std::vector<TreeArrays> trees;
    std::vector<TipData> tips;
};

// The extent of dimension k of x, -1 when x has no such dimension.
int dimOf(SEXP x, int k);
// The number of dimensions of x (0 without a dim attribute).
int dimCount(SEXP x);

// Checks the types and extents of the three objects (`what` names the
// entry in the messages) and returns per-tree views into them.
StackedSample readStackedSample(SEXP edgeArraySEXP, SEXP branchLengthsSEXP, SEXP tipsSEXP,
                                const char* what);

}  // namespace morvathen

#endif
