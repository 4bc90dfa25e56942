/*
 * Computes the transition-count distribution, or a tail bound on it, for each cell of a tree
 * sample, where a cell pairs one tree with its own rates and root probability. Both entry points
 * run through one template, which builds the cell's tree, tip rows and request from the shared
 * inputs and passes them to a callable. The callable stores its answer at the cell's index, so
 * results follow cell order whatever order the threads finish in.
 */
#include "convolve/countsample.h"

#include "convolve/counttables.h"
#include "convolve/phytree.h"

namespace {

// The tip rows of one tree: its weights as given, or from its tip states as
// the single-tree entry forms them.
arma::Mat<double> tipRows(TreeSampleView const& sample, SampleTipWeights const& tipWeights,
                          arma::uword k, PhyTree const& tree, counts::CountMode mode) {
    const arma::uword n = sample.nTips;
    arma::Mat<double> weights(n, 2);
    if (tipWeights.weights) {
        // Tree k's block starts after k blocks of 2n values, state 0 first and then state 1. With
        // n = 3 and k = 2 it starts at offset 12, and tip 1 has its weights at offsets 13 and 16.
        const double* w = tipWeights.weights + k * n * 2;
        for (arma::uword i = 0; i < n; ++i) {
            weights.at(i, 0) = w[i];
            weights.at(i, 1) = w[n + i];
        }
        return weights;
    }
    const bool prior = mode == counts::CountMode::Prior;
    for (arma::uword i = 0; i < tree.tipStates.n_elem; ++i) {
        const int s = tree.tipStates[i];
        // Under the prior the observed states play no part, so even NA passes here and 0 is handed
        // on in its place.
        if (!prior && s != 0 && s != 1 && s != -1) {
            if (s == morvathen::kNaInteger) {
                morvathen::fail("tip state %d is NA; use -1 for an unknown state",
                                static_cast<long long>(i) + 1);
            }
            morvathen::fail("tip state %d is %d; tip states must be 0, 1 or -1 (unknown)",
                            static_cast<long long>(i) + 1, s);
        }
        counts::tipStateWeights(prior ? 0 : s, prior, weights.at(i, 0), weights.at(i, 1));
    }
    return weights;
}


// Calls fn(i, tree, tipRows, request) for every cell i, spread over threads.
template <class Fn>
void forEachCountCell(TreeSampleView const& sample, SampleTipWeights const& tipWeights,
                      SampleCells const& cells, CountCellsRequest const& request, int threads,
                      morvathen::InterruptPoll const& poll,
                      std::function<void(std::size_t)> const& onDone, Fn const& fn) {
    forEachCell(
        cells, threads,
        [&](std::size_t i, morvathen::InterruptPoll const& itemPoll) {
            const arma::uword k = cells.tree[i];
            arma::Col<int> states(sample.nTips);
            if (tipWeights.weights) {
                // Placeholders that give the tree a state vector of the right length; tipRows
                // returns the given weights before it would read them.
                states.fill(-1);
            } else {
                states = sampleTipStates(sample, k);
            }
            const PhyTree tree = makePhyTree(arma::Col<double>(sampleLengths(sample, k)),
                                             std::move(states), sampleEdges(sample, k));
            // A copy for each cell, since threads share the original and the next lines overwrite
            // its rates and root.
            counts::CountRequest one = request.shared;
            one.rate0to1 = cells.rate0to1[i];
            one.rate1to0 = cells.rate1to0[i];
            one.rootProb0 = cells.root0[i];
            // Indexed by tree, not by cell, so cells on the same tree share their flags. An empty
            // list leaves the shared request's own flags in force.
            if (!request.counted.empty()) one.counted = morvathen::at(
                request.counted.data(), request.counted.size(), k);
            fn(i, tree, tipRows(sample, tipWeights, k, tree, one.mode), one, itemPoll);
        },
        poll, onDone);
}

}  // namespace

std::vector<counts::CountDistribution> countCells(
    TreeSampleView const& sample, SampleTipWeights const& tipWeights, SampleCells const& cells,
    CountCellsRequest const& request, int threads, morvathen::InterruptPoll const& poll,
    std::function<void(std::size_t)> const& onDone) {
    // Sized before the threads start and not resized after, so each call can write its own element
    // without a lock.
    std::vector<counts::CountDistribution> out(cells.size());
    forEachCountCell(sample, tipWeights, cells, request, threads, poll, onDone,
                     [&](std::size_t i, PhyTree const& tree, arma::Mat<double> const& tips,
                         counts::CountRequest const& one, morvathen::InterruptPoll const& p) {
                         out[i] = counts::countDistribution(tree, tips, one, p,
                                                            counts::ProgressHook());
                     });
    return out;
}

std::vector<double> countBoundCells(TreeSampleView const& sample,
                                    SampleTipWeights const& tipWeights, SampleCells const& cells,
                                    CountCellsRequest const& request, double theta, int threads,
                                    morvathen::InterruptPoll const& poll) {
    std::vector<double> out(cells.size());
    // The null callback means this run reports no progress.
    forEachCountCell(sample, tipWeights, cells, request, threads, poll, nullptr,
                     [&](std::size_t i, PhyTree const& tree, arma::Mat<double> const& tips,
                         counts::CountRequest const& one, morvathen::InterruptPoll const& p) {
                         out[i] = counts::countTailBound(tree, tips, one, theta, p);
                     });
    return out;
}
