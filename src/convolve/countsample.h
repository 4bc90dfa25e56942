// The transition-count distribution on every cell of a tree sample (see
// twostate/sample.h), spread over threads.
#ifndef MORVATHEN_CONVOLVE_COUNTSAMPLE_H
#define MORVATHEN_CONVOLVE_COUNTSAMPLE_H

#include <string>

#include "special/core.h"
#include "twostate/sample.h"

// Column i: convolveTree's result for cell i (its root probability of state
// 0 is cells.root0[i]); (maxCount + 1) x cells.
arma::mat countCells(TreeSampleView const& sample, SampleCells const& cells, int maxCount,
                     std::string const& mode, bool countZeroToOne, int threads,
                     morvathen::InterruptPoll const& poll = morvathen::InterruptPoll());

#endif
