// Gibbs sampler of the two rates of the two-state chain under independent
// gamma priors, averaged over a sample of trees.
//
// Every iteration draws a tree uniformly from the sample, one stochastic
// mapping on it under the current rates, then the 0-to-1 rate from
// Gamma(shape0to1 + count0to1, rate = rate0to1 + time0) and the 1-to-0 rate
// from Gamma(shape1to0 + count1to0, rate = rate1to0 + time1).  Iterations
// burnIn, burnIn + thinning, burnIn + 2 thinning, ... are recorded as rows of
// the trace matrix (9 columns: iteration from 0, tree from 1, complete-data log
// posterior, the two new rates, the four statistics); it has
// (iterationCount - burnIn) / thinning rows, and a recording that would fall
// past its end is dropped.
#ifndef MORVATHEN_TWOSTATE_GIBBS_H
#define MORVATHEN_TWOSTATE_GIBBS_H

#include <RcppArmadillo.h>

// edgeArray: the edge matrices of all trees, column-major
// edges x 2 x trees, with those extents in edgeArrayDims; branchLengthMatrix
// and tipStateMatrix: one column per tree.  The counts and the tree sample are
// checked before the first draw.
Rcpp::NumericMatrix twoStatePhyloGibbsSampler(
    Rcpp::IntegerVector edgeArray, Rcpp::IntegerVector edgeArrayDims,
    Rcpp::NumericMatrix branchLengthMatrix, Rcpp::NumericVector rootDistribution,
    Rcpp::IntegerMatrix tipStateMatrix, double initialRate0to1, double initialRate1to0,
    double priorShape0to1, double priorRate0to1, double priorShape1to0, double priorRate1to0,
    int iterationCount, int burnIn, int thinning);

#endif
