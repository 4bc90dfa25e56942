// The distribution of the number of transitions of one kind on a tree, on
// count tables sized to their support (counttables.h), with:
//   - a chosen set of counted branches (the others evolve under the same
//     chain, their changes not counted);
//   - maxCount chosen in a few passes when none is given: the exact mean and
//     variance of the count (from the branch tables), then a Chernoff bound
//     on the tail from the count's generating function, evaluated in closed
//     form by pruning with its first two derivatives, minimised by Newton's
//     method, so that P(count > maxCount) < tailTarget;
//   - the normaliser (the likelihood of the tip data) from the same closed
//     form at z = 1;
//   - interrupts and progress through hooks.
//
// The tree is a PhyTree (0-based, sibling pairs in post-order, root nTips).
#ifndef MORVATHEN_CONVOLVE_COUNTTREE_H
#define MORVATHEN_CONVOLVE_COUNTTREE_H

#include <functional>
#include <string>
#include <vector>

#include "convolve/counttables.h"
#include "convolve/phytree.h"
#include "special/core.h"

namespace counts {

// Reports the fraction of the work done, on the thread of the caller of
// countDistribution, every percent or so.
class ProgressHook {
public:
    using Function = void (*)(void*, double);
    ProgressHook() = default;
    ProgressHook(Function report, void* context) : report_(report), context_(context) {}
    void operator()(double fraction) const {
        if (report_) report_(context_, fraction);
    }
    bool active() const { return report_ != nullptr; }

private:
    Function report_ = nullptr;
    void* context_ = nullptr;
};

enum class CountMode { Prior, Posterior, Joint };

struct CountRequest {
    double rate0to1 = 0.0;
    double rate1to0 = 0.0;
    double rootProb0 = 0.5;
    CountMode mode = CountMode::Posterior;
    bool countZeroToOne = true;
    // One flag per edge row: its transitions are counted.  Empty: all are.
    std::vector<char> counted;
    // The largest count computed; -1: chosen from the tail target.
    long long maxCount = -1;
    // With a chosen maxCount: stop after choosing it (no tables beyond the
    // branches'); the result then has no probabilities.
    bool chooseOnly = false;
    double tailTarget = 1e-8;
};

struct CountDistribution {
    // log P(count = k), k = 0..maxCount: given the tip data (posterior),
    // jointly with them (joint), or before them (prior).
    std::vector<double> logProb;
    long long maxCount = 0;
    // log of the probability of the tip data under the chain (0 in prior
    // mode, up to rounding), from the closed-form pruning.
    double logNormaliser = 0.0;
    // The exact mean and variance of the count given the data (prior: before
    // them), when maxCount was chosen; NaN otherwise.
    double mean = 0.0;
    double variance = 0.0;
    // With a chosen maxCount: the theta > 0 of the Chernoff bound that gave
    // it (see countTailBound); NaN otherwise.
    double theta = 0.0;
    bool chosen = false;
};

// tipWeights: nTips x 2, row i the weights of tip i's states (ignored in
// prior mode).  The tree, weights, rates, lengths, root weight and flags are
// checked, with messages naming what is wrong.  With threads > 1 a large
// tree (256 pairs of rows or more) is spread over threads: its branch tables
// in blocks, and every pass over the tree (the generating function of the
// Chernoff bound, the moments, the convolution: convolvePairsThreaded) by
// independent subtrees, with the same result bit for bit.
CountDistribution countDistribution(const PhyTree& tree, const arma::Mat<double>& tipWeights,
                                    const CountRequest& request,
                                    const morvathen::InterruptPoll& interrupt,
                                    const ProgressHook& progress, int threads = 1);

// The Chernoff bound on the count at one theta > 0: the real N = (K(theta) -
// log tailTarget) / theta, K(theta) = log E[e^{theta count} | data], with
// P(count >= N) <= tailTarget.  Two passes of the generating function and no
// tables: a check of a bound found at other rates (each of the draws of a
// posterior against the theta of the fastest).  Every N it gives is at least
// the maxCount countDistribution would choose (the minimum over theta, and
// at least the mean), up to rounding.
double countTailBound(const PhyTree& tree, const arma::Mat<double>& tipWeights,
                      const CountRequest& request, double theta,
                      const morvathen::InterruptPoll& interrupt);

// ---- pieces shared with the fixed-length driver (convolvetree.cpp) --------

// The branch tables of a tree: one set per branch row, branches whose length
// (and counted flag) equals the previous row's share its set.  Columns from
// nEdges up to the node count have no tables (all zero).
struct BranchTableSet {
    std::vector<BranchCounts> tables;
    std::vector<int> slot;  // per branch column: index into tables, or -1
    const BranchCounts& of(long long e) const;
    // When set, no tables are held: the tables of row e are made by make(e)
    // when a pass needs them (safe to call from several threads at once).
    std::function<BranchCounts(long long)> make;
    // The tables of row e: of(e), or make(e) stored in `made`.
    const BranchCounts& get(long long e, BranchCounts& made) const;
};

// The nodes of the pair of rows e, e + 1, read with explicit checks in the
// order and with the messages of the dense tables: the edge matrix's
// elements ("Mat::operator(): index out of bounds"), the shared parent
// ("left/right branches must have same parent"), then the children, the
// branch columns and the parent against the node count.
struct PairNodes {
    arma::uword parent, left, right;
};
PairNodes checkedPair(const PhyTree& tree, long long e, arma::uword nodeCount);

// Fills the node tables of every pair of rows, in row order.  With
// releaseChildren the children's tables are dropped once their parent is
// done (for trees already checked to be in paired post-order).
void convolvePairs(const PhyTree& tree, std::vector<NodeCounts>& nodes,
                   const BranchTableSet& branches, long long maxCount, bool releaseChildren,
                   const morvathen::InterruptPoll& interrupt, const ProgressHook& progress,
                   const std::vector<double>& pairWork);

// The same over independent subtrees on `threads` threads, for a tree checked
// to be in paired post-order (the children's tables are dropped): clades of
// roughly equal predicted work (`pairWork`, one value per pair) are cut off
// below the root, each clade's pairs computed in row order by one thread,
// then the pairs above the clades in row order on the calling thread.  Every
// node's tables come from its children's by the same operations as in
// convolvePairs, so the result is the same, bit for bit, for every number of
// threads.  Progress is reported from the calling thread only.
void convolvePairsThreaded(const PhyTree& tree, std::vector<NodeCounts>& nodes,
                           const BranchTableSet& branches, long long maxCount, int threads,
                           const morvathen::InterruptPoll& interrupt,
                           const ProgressHook& progress, const std::vector<double>& pairWork);

// log(rootProb0 D0(k) e^scale) (+) log((1 - rootProb0) D1(k) e^scale) - shift,
// k = 0..maxCount, as the dense driver combines the root's columns.
std::vector<double> rootLogProbabilities(const NodeCounts& root, double rootProb0,
                                         long long maxCount, double shift);

}  // namespace counts

#endif
