// One stochastic mapping of the two-state chain on a rooted binary tree,
// conditioned on the tip states, reduced to the four sufficient statistics
// (count0to1, count1to0, time0, time1) summed over the branches.
//
// The partial likelihoods come from the pruning pass; the root state is drawn
// from its row times the root distribution, and every other node state from
// the top down, in proportion to the transition probability from its parent
// times its own partial likelihoods; then each branch's history is drawn by
// uniformization between its two end states.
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
#include <string>
#include <vector>

#include "special/core.h"
#include "twostate/unifsample.h"

// Storage of the mapping, kept by the caller and reused from call to call
// (the Gibbs sampler keeps one for the whole run).
struct MappingWorkspace {
    arma::Cube<double> transProbs;  // 2 x 2 x edges
    std::vector<int> nodeStates;    // drawn state of node v at v - 1
    UnifWorkspace branch;
};

// Rejects an edge matrix with a parent or child number outside 1 to
// edges / 2 + nTips; `where` prefixes the message (for example "tree 3: ").
void checkNodeNumbers(arma::Mat<int> const& edge, arma::uword nTips, std::string const& where);

// One mapping, written to stats[0..3], with the nBranchLengths branch lengths
// read in place; once the workspace has grown, allocates nothing per branch.
// The branch sampler polls `interrupt` on branches with many jumps.
void twoStateSufficientStatisticsInto(arma::Mat<int> const& edge,
                                      arma::Col<int> const& tipStates,
                                      const double* branchLengths, std::size_t nBranchLengths,
                                      double rate0to1, double rate1to0,
                                      arma::Col<double> const& rootDistribution,
                                      MappingWorkspace& workspace, double stats[4],
                                      morvathen::InterruptPoll const& interrupt =
                                          morvathen::InterruptPoll());

// The same from tip weights (n x 2, see likelihood.h): a tip's state is drawn
// from its posterior given its parent's state, as any node's.  Bit for bit the
// draws of the integer version when every row is (1, 0), (0, 1) or (1, 1).
void twoStateSufficientStatisticsInto(arma::Mat<int> const& edge, arma::mat const& tipWeights,
                                      const double* branchLengths, std::size_t nBranchLengths,
                                      double rate0to1, double rate1to0,
                                      arma::Col<double> const& rootDistribution,
                                      MappingWorkspace& workspace, double stats[4],
                                      morvathen::InterruptPoll const& interrupt =
                                          morvathen::InterruptPoll());

// The same with a workspace of its own, returning the four statistics.
std::array<double, 4> twoStateSufficientStatistics(
    arma::Mat<int> const& edge, arma::Col<int> const& tipStates, const double* branchLengths,
    std::size_t nBranchLengths, double rate0to1, double rate1to0,
    arma::Col<double> const& rootDistribution,
    morvathen::InterruptPoll const& interrupt = morvathen::InterruptPoll());

std::array<double, 4> twoStateSufficientStatistics(
    arma::Mat<int> const& edge, arma::mat const& tipWeights, const double* branchLengths,
    std::size_t nBranchLengths, double rate0to1, double rate1to0,
    arma::Col<double> const& rootDistribution,
    morvathen::InterruptPoll const& interrupt = morvathen::InterruptPoll());

#endif
