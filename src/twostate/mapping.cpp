/*
 * Draws random histories of the two-state chain on a tree, conditional on the tips. Preparation
 * computes the transition matrices and the partial likelihood table, which can then serve many
 * draws. A draw goes from the root to the tips, picks each node's state given its parent's, and
 * fills each branch with a history between its end states while adding up four statistics. The run
 * function repeats this on one tree or on trees picked at random. The order in which uniforms are
 * consumed determines the result for a given seed, so the drawing steps must keep their order.
 */
#include "twostate/mapping.h"

#include <cmath>

#include "twostate/chain.h"
#include "twostate/directsample.h"
#include "twostate/likelihood.h"

namespace {

inline int& nodeState(std::vector<int>& states, long long index) {
    if (index < 0 || index >= static_cast<long long>(states.size())) {
        morvathen::throwIndexOutOfBounds();
    }
    return states[static_cast<std::size_t>(index)];
}

[[noreturn]] void throwImpossible(double rate0to1, double rate1to0,
                                  arma::Col<double> const& rootDistribution, int node) {
    morvathen::fail("the tip states are impossible under the 0-to-1 rate %g, the 1-to-0 rate %g, the "
               "branch lengths and the root distribution (%g, %g): no state of node %d has a "
               "positive weight",
               rate0to1, rate1to0, rootDistribution(0), rootDistribution(1), node);
}

// One branch's history from state a to state b: by uniformization, or by the
// direct sampler where the uniformized chain expects more jumps than the
// workspace's threshold.
inline void drawBranch(UniformizedChain const& chain, int a, int b, double t, double p,
                       MappingWorkspace& workspace, double stats[4],
                       morvathen::InterruptPoll const& interrupt, SegmentRecord* history) {
    // Both samplers add to `stats` and append to `history` when it is given, so the choice does
    // not matter to the caller. Here p is the entry (a, b) of the branch's transition matrix, the
    // probability of the end state given the start.
    if (chain.mu * t > workspace.directAboveJumps) {
        twoStateDirectSampleAdd(chain.rate0to1, chain.rate1to0, a, b, t, p, stats, interrupt,
                                history);
    } else {
        twoStateUnifSampleAdd(chain, a, b, t, p, workspace.branch, stats, interrupt, history);
    }
}

}  // namespace

void checkNodeNumbers(arma::Mat<int> const& edge, arma::uword nTips, std::string const& where) {
    const arma::uword nEdges = edge.n_rows;
    const long long nNodes = static_cast<long long>(nEdges / 2 + nTips);
    for (arma::uword i = 0; i < nEdges; ++i) {
        const int parent = morvathen::elem(edge, i, 0);
        const int child = morvathen::elem(edge, i, 1);
        // R's integer NA is the smallest int, so the range test catches it and only the message
        // treats it apart. If both ends are bad, the parent is reported.
        const bool badParent = parent < 1 || parent > nNodes;
        if (badParent || child < 1 || child > nNodes) {
            const int node = badParent ? parent : child;
            const std::string text = node == morvathen::kNaInteger ? "NA" : std::to_string(node);
            morvathen::fail("%sedge row %d names node %s as its %s; node numbers must lie in 1 to %d "
                       "(the number of tips, %d, plus half the number of edge rows, %d)",
                       where, i + 1, text, badParent ? "parent" : "child", nNodes, nTips,
                       nEdges / 2);
        }
    }
}

// A tip's table row is its weights, so that a tip of uncertain state is drawn
// like any other node, from its posterior given its parent's state.
UniformizedChain prepareMappingTree(arma::Mat<int> const& edge, TipRows const& tips,
                                    const double* branchLengths, std::size_t nBranchLengths,
                                    double rate0to1, double rate1to0, PreparedTree& tree) {
    const arma::uword nEdges = edge.n_rows;
    const arma::uword nTips = tips.count();
    // Only pointers to the edge matrix and the branch lengths are kept, so both must outlive every
    // draw from this PreparedTree.
    tree.edge = &edge;
    tree.nTips = nTips;
    tree.branchLengths = branchLengths;

    // Transition matrices of the branches, into the reused cube.
    arma::Cube<double>& transProbs = tree.transProbs;
    // Resized only when the shape differs, so repeated calls for trees of one size write into the
    // same memory.
    if (transProbs.n_rows != 2 || transProbs.n_cols != 2 || transProbs.n_slices != nEdges) {
        transProbs.set_size(2, 2, nEdges);
    }
    for (arma::uword i = 0; i < nEdges; ++i) {
        if (i >= nBranchLengths) morvathen::throwIndexOutOfBounds();
        const double t = branchLengths[i];
        if (!std::isfinite(t) || !(t >= 0.0)) {
            morvathen::fail("the branch length of edge row %d is %g; branch lengths must be finite "
                       "and non-negative",
                       i + 1, t);
        }
        twoStateTransProbInto(rate0to1, rate1to0, t, transProbs.slice_memptr(i));
    }
    // Must come before the pruning pass and any draw: drawPreparedMapping turns node numbers into
    // table indices and relies on this check.
    checkNodeNumbers(edge, nTips, "");
    const UniformizedChain chain = uniformizeTwoState(rate0to1, rate1to0);
    // The exponent is stored, but the draws do not need it: they depend only on ratios within a
    // row, which rescaling leaves alone.
    tree.table = PartLikelihoods(edge, tips, transProbs, tree.scaleExponent);
    return chain;
}

void drawPreparedMapping(PreparedTree const& tree, UniformizedChain const& chain,
                         arma::Col<double> const& rootDistribution,
                         MappingWorkspace& workspace, double stats[4],
                         morvathen::InterruptPoll const& interrupt, SegmentRecord* history,
                         long long* first, int* count) {
    arma::Mat<int> const& edge = *tree.edge;
    const arma::uword nEdges = edge.n_rows;
    const arma::uword nTips = tree.nTips;
    const double* branchLengths = tree.branchLengths;
    arma::Cube<double> const& transProbs = tree.transProbs;
    arma::mat const& table = tree.table;
    const double rate0to1 = chain.rate0to1;
    const double rate1to0 = chain.rate1to0;

    // Cleared here because the branch samplers add to `stats`; the caller need not initialise it.
    for (int k = 0; k < 4; ++k) stats[k] = 0.0;
    std::vector<int>& states = workspace.nodeStates;
    states.assign(nEdges / 2 + nTips, 0);

    // The root, node n + 1.
    const double uRoot = drawUniform();
    morvathen::checkRow(table, nTips);
    // The shape error of the element-wise product of the root row and the weights.
    morvathen::checkTwoElements(rootDistribution);
    // The weights are not normalised: a root row (0.02, 0.06) with distribution (0.5, 0.5) gives
    // 0.01 and 0.03, so state 1 has probability 0.75. A result of 2 means that neither state could
    // be drawn.
    const int rootState = sampleOnce2(table(nTips, 0) * rootDistribution(0),
                                      table(nTips, 1) * rootDistribution(1), uRoot);
    if (rootState == 2) throwImpossible(rate0to1, rate1to0, rootDistribution, nTips + 1);
    nodeState(states, static_cast<long long>(nTips)) = rootState;

    // The pairs from the last to the first: every parent is drawn before its
    // children.  Node numbers were checked when the tree was prepared, so
    // every index is in range.
    for (long long c = static_cast<long long>(nEdges) - 1; c >= 1; c -= 2) {
        const arma::uword later = static_cast<arma::uword>(c);
        const arma::uword earlier = later - 1;
        const int parent = edge(later, 0);
        const int child1 = edge(later, 1);
        const int child2 = edge(earlier, 1);
        const int x = nodeState(states, parent - 1);

        // The weight of state s is the probability of reaching s from the parent's state times the
        // likelihood of the tips below given s. A matrix row (0.9, 0.1) and a table row (0.2, 0.6)
        // give 0.18 and 0.06, so state 0 has probability 0.75. A tip known to be 0 has the row (1,
        // 0) and cannot come out as 1.
        const double u1 = drawUniform();
        const int x1 = sampleOnce2(transProbs(x, 0, later) * table(child1 - 1, 0),
                                   transProbs(x, 1, later) * table(child1 - 1, 1), u1);
        if (x1 == 2) throwImpossible(rate0to1, rate1to0, rootDistribution, child1);
        nodeState(states, child1 - 1) = x1;

        // Drawn before either branch history: a pair consumes its randomness for the later row's
        // child, the earlier row's child, the later branch, then the earlier branch.
        const double u2 = drawUniform();
        const int x2 = sampleOnce2(transProbs(x, 0, earlier) * table(child2 - 1, 0),
                                   transProbs(x, 1, earlier) * table(child2 - 1, 1), u2);
        if (x2 == 2) throwImpossible(rate0to1, rate1to0, rootDistribution, child2);
        nodeState(states, child2 - 1) = x2;

        // Both rows are below nEdges, and so below the number of branch
        // lengths (checked when the tree was prepared).
        if (history) first[later] = static_cast<long long>(history->state.size());
        drawBranch(chain, x, x1, branchLengths[later], transProbs(x, x1, later), workspace,
                   stats, interrupt, history);
        if (history) {
            count[later] = static_cast<int>(static_cast<long long>(history->state.size()) -
                                            first[later]);
            first[earlier] = static_cast<long long>(history->state.size());
        }
        drawBranch(chain, x, x2, branchLengths[earlier], transProbs(x, x2, earlier), workspace,
                   stats, interrupt, history);
        if (history) {
            count[earlier] = static_cast<int>(static_cast<long long>(history->state.size()) -
                                              first[earlier]);
        }
    }
}

void twoStateSufficientStatisticsInto(arma::Mat<int> const& edge, TipRows const& tips,
                                      const double* branchLengths, std::size_t nBranchLengths,
                                      double rate0to1, double rate1to0,
                                      arma::Col<double> const& rootDistribution,
                                      MappingWorkspace& workspace, double stats[4],
                                      morvathen::InterruptPoll const& interrupt) {
    // The workspace's tree is prepared again on every call, which reuses its memory but leaves it
    // pointing at this call's arguments.
    const UniformizedChain chain = prepareMappingTree(edge, tips, branchLengths, nBranchLengths,
                                                      rate0to1, rate1to0, workspace.tree);
    drawPreparedMapping(workspace.tree, chain, rootDistribution, workspace, stats, interrupt);
}

void twoStateMappingRun(std::vector<MappingTree> const& trees, bool pickTree, long long nsim,
                        double rate0to1, double rate1to0,
                        arma::Col<double> const& rootDistribution, double* stats,
                        int* treeUsed, MappingHistories* histories,
                        morvathen::InterruptPoll const& interrupt) {
    const std::size_t nTrees = trees.size();
    if (nTrees == 0) morvathen::fail("there are no trees to map on");
    // Without a drawn tree every mapping uses index 0, so further trees would go unused.
    if (!pickTree && nTrees != 1) {
        morvathen::fail("mappings without a drawn tree need exactly one tree, got %d",
                        static_cast<long long>(nTrees));
    }
    if (nsim < 0) morvathen::fail("the number of mappings must not be negative, got %d", nsim);
    const arma::uword nEdges = trees[0].edge->n_rows;
    for (std::size_t j = 0; j < nTrees; ++j) {
        if (trees[j].edge->n_rows != nEdges) {
            morvathen::fail("tree %d has %d edge rows, tree 1 has %d: the trees of a run must "
                            "have the same size",
                            static_cast<long long>(j + 1),
                            static_cast<long long>(trees[j].edge->n_rows),
                            static_cast<long long>(nEdges));
        }
    }
    if (histories) {
        // Mapping i owns nEdges consecutive slots from i * nEdges, which is why all trees need the
        // same number of rows. With 4 rows, row 2 of mapping 3 (both 0-based) is slot 14.
        const std::size_t slots = static_cast<std::size_t>(nsim) * nEdges;
        histories->first.assign(slots, 0);
        histories->count.assign(slots, 0);
        histories->segments.state.clear();
        histories->segments.length.clear();
    }

    std::vector<PreparedTree> prepared(nTrees);
    std::vector<char> ready(nTrees, 0);
    UniformizedChain chain{};
    const std::vector<double> treeWeights(nTrees, 1.0);
    MappingWorkspace workspace;
    workspace.directAboveJumps = kDirectSamplerAboveJumps;
    double s[4];
    // Poll for an interrupt after about this many branches.
    const long long pollEvery = 1 << 16;
    long long sincePoll = 0;
    for (long long i = 0; i < nsim; ++i) {
        std::size_t j = 0;
        if (pickTree) {
            const double u = drawUniform();
            j = static_cast<std::size_t>(sampleOnce(treeWeights.data(), treeWeights.size(), u));
            if (j >= nTrees) {
                morvathen::fail("the uniform %g of mapping %d selected no tree of the %d", u,
                                i + 1, static_cast<long long>(nTrees));
            }
        }
        // A tree is prepared and checked at its first use, so a bad tree that is not picked raises
        // no error. `chain` is overwritten each time, but it depends on the two rates alone and is
        // the same for every tree.
        if (!ready[j]) {
            MappingTree const& t = trees[j];
            chain = prepareMappingTree(*t.edge, t.tips, t.branchLengths, t.nBranchLengths,
                                       rate0to1, rate1to0, prepared[j]);
            ready[j] = 1;
        }
        if (histories) {
            const std::size_t offset = static_cast<std::size_t>(i) * nEdges;
            drawPreparedMapping(prepared[j], chain, rootDistribution, workspace, s, interrupt,
                                &histories->segments, histories->first.data() + offset,
                                histories->count.data() + offset);
        } else {
            drawPreparedMapping(prepared[j], chain, rootDistribution, workspace, s, interrupt);
        }
        // Column-major, nsim x 4: with nsim = 100, statistic 2 of mapping 5 (both 0-based) goes to
        // 5 + 2 * 100 = 205.
        for (int k = 0; k < 4; ++k) stats[i + k * nsim] = s[k];
        if (treeUsed) treeUsed[i] = static_cast<int>(j);
        sincePoll += static_cast<long long>(nEdges) + 1;
        // With 198 edge rows each mapping counts 199, so the poll comes after 330 mappings (65670
        // >= 65536). None follows the last mapping, when the results are complete.
        if (sincePoll >= pollEvery && i + 1 < nsim) {
            sincePoll = 0;
            interrupt();
        }
    }
}

std::array<double, 4> twoStateSufficientStatistics(
    arma::Mat<int> const& edge, TipRows const& tips, const double* branchLengths,
    std::size_t nBranchLengths, double rate0to1, double rate1to0,
    arma::Col<double> const& rootDistribution, morvathen::InterruptPoll const& interrupt) {
    // This workspace lives for one call, so nothing is reused between calls;
    // twoStateSufficientStatisticsInto lets a caller keep one across many draws.
    MappingWorkspace workspace;
    std::array<double, 4> stats;
    twoStateSufficientStatisticsInto(edge, tips, branchLengths, nBranchLengths, rate0to1,
                                     rate1to0, rootDistribution, workspace, stats.data(),
                                     interrupt);
    return stats;
}
