// The transition-count distribution on every cell of a tree sample (see
// twostate/sample.h), spread over threads.
#ifndef MORVATHEN_CONVOLVE_COUNTSAMPLE_H
#define MORVATHEN_CONVOLVE_COUNTSAMPLE_H

#include <vector>

#include "convolve/counttree.h"
#include "special/core.h"
#include "twostate/sample.h"

// What differs between the cells beyond the rates and the root (which come
// from the cells): the request's mode, kind, maxCount, chooseOnly and
// tailTarget are shared; `counted[k]` holds the counted flags of tree k
// (empty: every branch; no entries: every branch of every tree).
struct CountCellsRequest {
    counts::CountRequest shared;
    std::vector<std::vector<char>> counted;
};

// Tip weights of the sample: when `weights` is set, an nTips x 2 x nTrees
// array (column-major) of state weights per tree in place of the tip states.
struct SampleTipWeights {
    const double* weights = nullptr;
};

// Result i: countDistribution's for cell i (its root probability of state 0
// is cells.root0[i]), as on one tree.  `onDone` gets the number of cells
// finished (progress), on the calling thread.
std::vector<counts::CountDistribution> countCells(
    TreeSampleView const& sample, SampleTipWeights const& tipWeights, SampleCells const& cells,
    CountCellsRequest const& request, int threads,
    morvathen::InterruptPoll const& poll = morvathen::InterruptPoll(),
    std::function<void(std::size_t)> const& onDone = nullptr);

// The Chernoff bound countTailBound() of every cell at one theta (the
// request's maxCount and chooseOnly are not used).
std::vector<double> countBoundCells(TreeSampleView const& sample,
                                    SampleTipWeights const& tipWeights, SampleCells const& cells,
                                    CountCellsRequest const& request, double theta, int threads,
                                    morvathen::InterruptPoll const& poll =
                                        morvathen::InterruptPoll());

#endif
