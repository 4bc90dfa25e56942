// Independent computations over a sample of trees, spread over threads.
//
// A sample is held in the stacked layout that R builds: the edge matrices as
// one array of extents nEdges x 2 x nTrees (R's 1-based numbering, every tree
// in sibling pairs in post-order), the branch lengths as an nEdges x nTrees
// matrix and the tip states (0, 1, -1) as an nTips x nTrees matrix, each tree
// in its own tip order.  A cell is one computation: one tree of the sample at
// one pair of rates and one root distribution.  Each cell is computed by the
// very function that computes it for a single tree, on one thread, into its
// own slot of the result, so the results are those of the single-tree
// computations, bit for bit, for every number of threads.
//
// An Error of a cell reaches the caller as "tree <label>: <message>", the
// label being the number the user knows the cell's tree by.
#ifndef MORVATHEN_TWOSTATE_SAMPLE_H
#define MORVATHEN_TWOSTATE_SAMPLE_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "special/core.h"
#include "twostate/ancestral.h"
#include "twostate/likelihood.h"

struct TreeSampleView {
    const int* edges = nullptr;       // nEdges x 2 x nTrees
    const double* lengths = nullptr;  // nEdges x nTrees
    const int* tipStates = nullptr;   // nTips x nTrees
    // Or, for tips of uncertain state, their weights: nTips x 2 x nTrees
    // (each tree's slice an nTips x 2 matrix); then tipStates is unused.
    const double* tipWeights = nullptr;
    arma::uword nEdges = 0;
    arma::uword nTips = 0;
    arma::uword nTrees = 0;
};

struct SampleCells {
    std::vector<arma::uword> tree;  // 0-based tree of each cell, below nTrees
    std::vector<int> label;         // the tree's number for messages
    std::vector<double> rate0to1;
    std::vector<double> rate1to0;
    std::vector<double> root0;      // root distribution (root0, root1)
    std::vector<double> root1;
    std::size_t size() const { return tree.size(); }
};

// Views of one tree of the sample (no copies; valid while the sample is).
arma::Mat<int> sampleEdges(TreeSampleView const& sample, arma::uword k);
arma::Col<double> sampleLengths(TreeSampleView const& sample, arma::uword k);
arma::Col<int> sampleTipStates(TreeSampleView const& sample, arma::uword k);
// The tips' rows of tree k: its weights where the sample has them, else its
// states.
TipRows sampleTips(TreeSampleView const& sample, arma::uword k);

// Runs body(cell, poll) over the cells on `threads` threads (see
// special/parallel.h), an Error of a cell prefixed with its tree's label.
void forEachCell(SampleCells const& cells, int threads,
                 std::function<void(std::size_t, morvathen::InterruptPoll const&)> const& body,
                 morvathen::InterruptPoll const& poll,
                 std::function<void(std::size_t)> const& onDone = nullptr);

// The log-likelihood of every cell (TwoStatePhyloLogLikelihood).
arma::vec logLikelihoodCells(TreeSampleView const& sample, SampleCells const& cells, int threads,
                             morvathen::InterruptPoll const& poll = morvathen::InterruptPoll());

// The ancestral states and expected changes of every cell (twoStateAncestral).
std::vector<AncestralStates> ancestralCells(
    TreeSampleView const& sample, SampleCells const& cells, int threads,
    morvathen::InterruptPoll const& poll = morvathen::InterruptPoll());

// The state probabilities along the branches of every cell
// (twoStateBranchStateProbabilities, `points` per branch).
std::vector<arma::mat> branchProbabilityCells(
    TreeSampleView const& sample, SampleCells const& cells, int points, int threads,
    morvathen::InterruptPoll const& poll = morvathen::InterruptPoll());

#endif
