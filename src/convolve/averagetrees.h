// The transition-count distribution for a sample of trees in the stacked
// layout (edge array of extents edges x 2 x trees, one column per tree in the
// branch-length and tip-state matrices).  Only the first tree is used: the
// result is convolveTree's for it; the other trees are accepted, not read.
#ifndef MORVATHEN_CONVOLVE_AVERAGETREES_H
#define MORVATHEN_CONVOLVE_AVERAGETREES_H

#include <string>

#include "special/core.h"

arma::Mat<double> AverageTreesConvolve(arma::Col<int> const& edgeArray,
                                       arma::Col<int> const& edgeArrayDims,
                                       arma::Mat<double> branchLengthMatrix,
                                       arma::Mat<int> tipStateMatrix, double rate0to1,
                                       double rate1to0, int maxCount, double rootProb0,
                                       std::string mode, int countZeroToOne,
                                       morvathen::InterruptPoll const& interrupt);

#endif
