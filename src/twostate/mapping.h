// One stochastic mapping of the two-state chain on a rooted binary tree,
// conditioned on the tip states, reduced to the four sufficient statistics
// (count0to1, count1to0, time0, time1) summed over the branches.
//
// The partial likelihoods come from the pruning pass; the root state is drawn
// from its row times the root distribution, and every other node state from
// the top down, in proportion to the transition probability from its parent
// times its own partial likelihoods; then each branch's history is drawn
// between its two end states, by uniformization or, in the runs that ask for
// it, change by change where uniformization would need many jumps (see
// MappingWorkspace).
//
// Uniforms, in order: one for the root; then, for the sibling pairs from the
// last to the first: one for the later row's child, one for the earlier row's
// child, the draws of the later row's branch history, those of the earlier
// row's.  Inputs are checked before the first draw, except a root row or root
// distribution of the wrong size, which fail just after the root's uniform.
#ifndef MORVATHEN_TWOSTATE_MAPPING_H
#define MORVATHEN_TWOSTATE_MAPPING_H

#include <array>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "special/core.h"
#include "twostate/likelihood.h"
#include "twostate/unifsample.h"

// What the draws of a mapping need of one tree at fixed rates, computed once
// for any number of mappings: the transition matrices of the branches and the
// partial likelihoods (nodes x 2).  The tree's arrays are read in place and
// must outlive it.
struct PreparedTree {
    arma::Mat<int> const* edge = nullptr;
    arma::uword nTips = 0;
    const double* branchLengths = nullptr;
    arma::Cube<double> transProbs;  // 2 x 2 x edges
    arma::mat table;
    long scaleExponent = 0;         // the root row of `table` is 2^scaleExponent times the plain one
};

// Above this many expected jumps of the uniformized chain on a branch (the
// larger rate times the length), the runs that take the direct sampler use
// it.  Uniformization costs about that many jumps (a 2 x 2 product, a Poisson
// term, two uniforms and a share of a sort each) whatever the real changes;
// the direct sampler one step of a few exponentials and logarithms per real
// change, about as much as a uniformized jump (0.055 against 0.058 us per
// jump or change at 1000 jumps with equal rates, where every jump is a
// change).  Real changes are only 2 q0 q1 / (q0 + q1) per unit length against
// max(q0, q1) jumps: at rates (1, 10) and 1000 jumps the direct sampler is 5
// times faster, at (1, 100) 35 times.  At 50 jumps it is faster for rates
// in a ratio of 3 or more and 1.5 times slower with equal rates, both a few
// microseconds per branch.
constexpr double kDirectSamplerAboveJumps = 50.0;

// Storage of the mapping, kept by the caller and reused from call to call
// (the Gibbs sampler keeps one for the whole run).
//
// directAboveJumps: a branch whose uniformized chain expects more jumps than
// this (mu t, mu the larger rate) is drawn by the direct sampler
// (directsample.h), the others by uniformization.  Infinite by default (every
// branch by uniformization, the draws of the mapping entry and of the Gibbs
// sampler); the mixed sampler and the run of mappings set it to
// kDirectSamplerAboveJumps.
struct MappingWorkspace {
    PreparedTree tree;              // the tree of the last call
    std::vector<int> nodeStates;    // drawn state of node v at v - 1
    UnifWorkspace branch;
    double directAboveJumps = std::numeric_limits<double>::infinity();
};

// One tree of a run of mappings: edge matrix, tip states and branch lengths,
// read in place.  With tipWeights (n x 2, see likelihood.h) given, they
// replace the tip states.
struct MappingTree {
    arma::Mat<int> const* edge;
    TipRows tips;
    const double* branchLengths;
    std::size_t nBranchLengths;
};

// The histories of the mappings of a run: for mapping i and edge row r, the
// segments first[i E + r] .. first[i E + r] + count[i E + r] - 1 of
// `segments` (E edge rows per tree), the top end of the branch first.
struct MappingHistories {
    std::vector<long long> first;
    std::vector<int> count;
    SegmentRecord segments;
};

// Rejects an edge matrix with a parent or child number outside 1 to
// edges / 2 + nTips; `where` prefixes the message (for example "tree 3: ").
void checkNodeNumbers(arma::Mat<int> const& edge, arma::uword nTips, std::string const& where);

// One mapping, written to stats[0..3], with the nBranchLengths branch lengths
// read in place; once the workspace has grown, allocates nothing per branch.
// The branch sampler polls `interrupt` on branches with many jumps.  A tip's
// state is drawn from its posterior given its parent's state, as any node's,
// from its row of weights (likelihood.h); a known tip's row leaves it one
// state, so tip states and their one-hot rows give the same draws.
void twoStateSufficientStatisticsInto(arma::Mat<int> const& edge, TipRows const& tips,
                                      const double* branchLengths, std::size_t nBranchLengths,
                                      double rate0to1, double rate1to0,
                                      arma::Col<double> const& rootDistribution,
                                      MappingWorkspace& workspace, double stats[4],
                                      morvathen::InterruptPoll const& interrupt =
                                          morvathen::InterruptPoll());

// The checks, the transition matrices and the pruning pass of a mapping, in
// the order of twoStateSufficientStatisticsInto, into `tree` (no draws).
// Returns the uniformized chain of the rates.
UniformizedChain prepareMappingTree(arma::Mat<int> const& edge, TipRows const& tips,
                                    const double* branchLengths, std::size_t nBranchLengths,
                                    double rate0to1, double rate1to0, PreparedTree& tree);

// One mapping on a prepared tree, its draws and arithmetic those of
// twoStateSufficientStatisticsInto: stats[0..3] are set.  With `history`, the
// segments of every branch are appended to it, and first / count (an entry
// per edge row) say where each branch's segments are.
void drawPreparedMapping(PreparedTree const& tree, UniformizedChain const& chain,
                         arma::Col<double> const& rootDistribution,
                         MappingWorkspace& workspace, double stats[4],
                         morvathen::InterruptPoll const& interrupt = morvathen::InterruptPoll(),
                         SegmentRecord* history = nullptr, long long* first = nullptr,
                         int* count = nullptr);

// nsim mappings drawn one after the other, a branch of more than
// kDirectSamplerAboveJumps expected uniformized jumps by the direct sampler:
// where no branch has that many, the draws of nsim calls of
// twoStateSufficientStatisticsInto on the trees chosen.  With pickTree, every
// mapping first draws one uniform that picks one of the trees with equal
// weights, as the Gibbs sampler does; otherwise there must be one tree and
// nothing else is drawn.  Each tree is prepared (one pruning pass) when first
// used.  stats: nsim x 4, column-major; treeUsed: nsim (0-based); histories,
// when given, filled.  `interrupt` is polled between mappings (every 65536
// branches or so), so that a stopped run leaves R's generator after the last
// whole mapping, and by the branch sampler on branches with many jumps.
void twoStateMappingRun(std::vector<MappingTree> const& trees, bool pickTree, long long nsim,
                        double rate0to1, double rate1to0,
                        arma::Col<double> const& rootDistribution, double* stats,
                        int* treeUsed, MappingHistories* histories,
                        morvathen::InterruptPoll const& interrupt = morvathen::InterruptPoll());

// The same with a workspace of its own, returning the four statistics.
std::array<double, 4> twoStateSufficientStatistics(
    arma::Mat<int> const& edge, TipRows const& tips, const double* branchLengths,
    std::size_t nBranchLengths, double rate0to1, double rate1to0,
    arma::Col<double> const& rootDistribution,
    morvathen::InterruptPoll const& interrupt = morvathen::InterruptPoll());

#endif
