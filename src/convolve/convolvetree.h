// The distribution of the number of transitions of one kind on one tree.
//
// Row i of the result (maxCount + 1 rows, 1 column) is the natural log of
//   "prior":      P(i counted transitions), tips unconstrained;
//   "posterior":  P(i counted transitions | tip states);
//   other modes:  P(i counted transitions, tip states);
// under the two-state chain with the root in state 0 with probability
// rootProb0.  Counts above maxCount are not represented.  Long runs call
// `interrupt` every so often.
#ifndef MORVATHEN_CONVOLVE_CONVOLVETREE_H
#define MORVATHEN_CONVOLVE_CONVOLVETREE_H

#include <string>

#include "convolve/phytree.h"
#include "special/core.h"

arma::Mat<double> convolveTree(PhyTree const& tree, int const& maxCount, double const& rate0to1,
                               double const& rate1to0, double const& rootProb0,
                               std::string const& mode, bool countZeroToOne,
                               morvathen::InterruptPoll const& interrupt = morvathen::InterruptPoll());

#endif
