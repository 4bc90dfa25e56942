/*
 * Cuts single trees out of the stacked sample arrays and runs per-tree computations over a list of
 * cells, where a cell is a tree index with its rates and root weights. The accessors wrap the
 * sample's memory in Armadillo objects instead of copying it, so the arrays must outlive them. The
 * three cell functions share one pattern: allocate a result per cell, let forEachCell spread the
 * work over threads, and have each body fill its own slot.
 */
#include "twostate/sample.h"

#include "special/parallel.h"
#include "twostate/likelihood.h"

arma::Mat<int> sampleEdges(TreeSampleView const& sample, arma::uword k) {
    if (k >= sample.nTrees) morvathen::throwIndexOutOfBounds();
    // Trees lie one after another, each as two full columns: with 4 edges, tree 2 starts at
    // element 16, its second column at 20. The const_cast is there because Armadillo's constructor
    // takes a non-const pointer; a write through the view would change the sample.
    int* p = const_cast<int*>(sample.edges) + k * sample.nEdges * 2;
    // The flags false and true mean no copy and a fixed size, so the view cannot be resized away
    // from the sample's memory.
    return arma::Mat<int>(p, sample.nEdges, 2, false, true);
}

arma::Col<double> sampleLengths(TreeSampleView const& sample, arma::uword k) {
    if (k >= sample.nTrees) morvathen::throwIndexOutOfBounds();
    double* p = const_cast<double*>(sample.lengths) + k * sample.nEdges;
    return arma::Col<double>(p, sample.nEdges, false, true);
}

arma::Col<int> sampleTipStates(TreeSampleView const& sample, arma::uword k) {
    if (k >= sample.nTrees) morvathen::throwIndexOutOfBounds();
    int* p = const_cast<int*>(sample.tipStates) + k * sample.nTips;
    return arma::Col<int>(p, sample.nTips, false, true);
}

TipRows sampleTips(TreeSampleView const& sample, arma::uword k) {
    if (k >= sample.nTrees) morvathen::throwIndexOutOfBounds();
    if (!sample.tipWeights) return TipRows(sampleTipStates(sample, k));
    // Weights take two columns per tree, hence the factor 2 that the tip states lack: with 3 tips,
    // tree 1 starts at element 6.
    double* p = const_cast<double*>(sample.tipWeights) + k * sample.nTips * 2;
    return TipRows(arma::mat(p, sample.nTips, 2, false, true));
}

void forEachCell(SampleCells const& cells, int threads,
                 std::function<void(std::size_t, morvathen::InterruptPoll const&)> const& body,
                 morvathen::InterruptPoll const& poll,
                 std::function<void(std::size_t)> const& onDone) {
    morvathen::parallelFor(
        cells.size(), threads,
        [&](std::size_t i, morvathen::InterruptPoll const& itemPoll) {
            try {
                // A morvathen::Error is raised again with the cell's label in front, since its own
                // message need not tell which cell failed; exceptions of other types pass through
                // unlabelled.
                body(i, itemPoll);
            } catch (const morvathen::Error& e) {
                morvathen::fail("tree %d: %s", cells.label.at(i), e.what());
            }
        },
        poll, onDone);
}

namespace {

// The two weights are passed on as given, neither checked nor normalised here.
arma::Col<double> rootOf(SampleCells const& cells, std::size_t i) {
    arma::Col<double> root(2);
    root[0] = cells.root0[i];
    root[1] = cells.root1[i];
    return root;
}

}  // namespace

arma::vec logLikelihoodCells(TreeSampleView const& sample, SampleCells const& cells, int threads,
                             morvathen::InterruptPoll const& poll) {
    // Sized before the threads start, so workers write separate elements without a lock and
    // results stay in cell order whatever order they finish in.
    arma::vec out(cells.size());
    forEachCell(
        cells, threads,
        [&](std::size_t i, morvathen::InterruptPoll const&) {
            // Several cells may name the same tree; each builds its own views of it.
            const arma::uword k = cells.tree[i];
            out[i] = twoStateChainLogLikelihood(sampleEdges(sample, k), sampleTips(sample, k),
                                                sampleLengths(sample, k), cells.rate0to1[i],
                                                cells.rate1to0[i], rootOf(cells, i));
        },
        poll);
    return out;
}

std::vector<arma::mat> branchProbabilityCells(TreeSampleView const& sample,
                                              SampleCells const& cells, int points,
                                              int threads, morvathen::InterruptPoll const& poll) {
    std::vector<arma::mat> out(cells.size());
    forEachCell(
        cells, threads,
        [&](std::size_t i, morvathen::InterruptPoll const&) {
            const arma::uword k = cells.tree[i];
            out[i] = twoStateBranchStateProbabilities(
                sampleEdges(sample, k), sampleTips(sample, k), sampleLengths(sample, k),
                cells.rate0to1[i], cells.rate1to0[i], rootOf(cells, i), points);
        },
        poll);
    return out;
}

std::vector<AncestralStates> ancestralCells(TreeSampleView const& sample, SampleCells const& cells,
                                            int threads, morvathen::InterruptPoll const& poll) {
    std::vector<AncestralStates> out(cells.size());
    forEachCell(
        cells, threads,
        [&](std::size_t i, morvathen::InterruptPoll const&) {
            const arma::uword k = cells.tree[i];
            out[i] = twoStateAncestral(sampleEdges(sample, k), sampleTips(sample, k),
                                       sampleLengths(sample, k), cells.rate0to1[i],
                                       cells.rate1to0[i], rootOf(cells, i));
        },
        poll);
    return out;
}
