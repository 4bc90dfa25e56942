#include "convolve/convolvetree.h"

#include <unistd.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <vector>

#include "convolve/counttree.h"
#include "twostate/likelihood.h"

namespace {

int requireCount(int maxCount) {
    // R passes NA to an int as INT_MIN, so it is caught here too.
    if (maxCount < 0) morvathen::fail("maxCount must be 0 or more");
    return maxCount;
}

// The result has maxCount + 1 rows whatever the tables hold.  A maxCount is
// refused when tables of maxCount + 1 counts at every node, and of
// 2 maxCount + 4 transitions on every branch, could not be indexed or would
// take more than half of the machine's memory: the size is worked out in 64
// bits before anything is made, so nothing wraps around, and the system is
// not asked for memory that it may grant and then end the process over.
void requireTableSizes(const PhyTree& tree, int maxCount) {
    const unsigned long long n = static_cast<unsigned long long>(maxCount);
    const unsigned long long nodes = phyTreeNodeCount(tree);
    const unsigned long long largest = std::numeric_limits<arma::uword>::max();
    const unsigned long long branchRows = 2 * n + 4;
    if (branchRows > largest || (nodes > 0 && branchRows > largest / nodes)) {
        morvathen::fail("maxCount is too large: the count tables would hold more elements than a "
                        "matrix can");
    }
    const double bytes = 8.0 * static_cast<double>(nodes) *
                         (2.0 * static_cast<double>(n + 1) + 2.0 * static_cast<double>(branchRows));
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const double memory = static_cast<double>(sysconf(_SC_PHYS_PAGES)) *
                          static_cast<double>(sysconf(_SC_PAGESIZE));
    if (memory > 0 && bytes > memory / 2) {
        char message[160];
        std::snprintf(message, sizeof message,
                      "maxCount is too large: the count tables would need %.1f GB, more than "
                      "half of the %.1f GB of memory of this machine",
                      bytes / 1e9, memory / 1e9);
        morvathen::fail(message);
    }
#endif
}

// log L of the tip states.  The plain likelihood where it is a normal
// number; where it underflows (0 or subnormal, as on large trees) the log
// from the rescaled pruning recursion, which stays finite.
double logTipLikelihood(const arma::Mat<int>& edges, const arma::Col<int>& tips,
                        const arma::Col<double>& branchLengths, double rate0to1,
                        double rate1to0, const arma::Col<double>& rootDistribution) {
    const double L = TwoStatePhyloLikelihood(edges, tips, branchLengths, rate0to1, rate1to0,
                                             rootDistribution);
    if (L < DBL_MIN) {
        return TwoStatePhyloLogLikelihood(edges, tips, branchLengths, rate0to1, rate1to0,
                                          rootDistribution);
    }
    return std::log(L);
}

}  // namespace

arma::Mat<double> convolveTree(PhyTree const& tree, int const& maxCount, double const& rate0to1,
                               double const& rate1to0, double const& rootProb0,
                               std::string const& mode, bool countZeroToOne,
                               morvathen::InterruptPoll const& interrupt) {
    requireTableSizes(tree, requireCount(maxCount));
    const arma::uword nodeCount = phyTreeNodeCount(tree);
    std::vector<counts::NodeCounts> nodes(nodeCount);

    // Tips: both states everywhere before the data, else the observed ones.
    const bool prior = mode == "prior";
    if (prior && tree.nTips <= 0) {
        throw std::out_of_range("Mat::submat(): indices out of bounds or incorrectly used");
    }
    for (int i = 0; i < tree.nTips; ++i) {
        double w0, w1;
        counts::tipStateWeights(prior ? 0 : morvathen::at(tree.tipStates, i), prior, w0, w1);
        nodes[static_cast<arma::uword>(i)] = counts::tipCounts(w0, w1);
    }

    // Branch tables, every counted count up to maxCount; a branch as long as
    // the row before it shares that row's tables.
    counts::BranchTableSet branches;
    branches.slot.assign(nodeCount, -1);
    std::vector<double> workspace;
    const long long fixedRows = 2 * static_cast<long long>(maxCount) + 4;
    for (int e = 0; e < tree.nEdges; ++e) {
        if (static_cast<arma::uword>(e) >= nodeCount) {
            throw std::out_of_range("Mat::col(): index out of bounds");
        }
        const double t = morvathen::at(tree.branchLengths, e);
        if (e > 0 && t == morvathen::at(tree.branchLengths, e - 1)) {
            branches.slot[e] = branches.slot[e - 1];
            continue;
        }
        long long rows = counts::branchTransitionRows(t, rate0to1, rate1to0);
        if (rows < 0 || rows > fixedRows) rows = fixedRows;
        branches.slot[e] = static_cast<int>(branches.tables.size());
        branches.tables.push_back(counts::countedBranchCounts(t, rate0to1, rate1to0, countZeroToOne,
                                                              rows, maxCount, workspace));
    }

    counts::convolvePairs(tree, nodes, branches, maxCount, false, interrupt,
                          counts::ProgressHook(), std::vector<double>());

    double shift = 0.0;
    if (mode == "posterior") {
        arma::Col<double> rootDistribution(2);
        rootDistribution[0] = rootProb0;
        rootDistribution[1] = 1 - rootProb0;
        const arma::Mat<int> edges = oneBasedEdges(tree);
        shift = logTipLikelihood(edges, tree.tipStates, tree.branchLengths, rate0to1, rate1to0,
                                 rootDistribution);
    }
    const arma::uword root = static_cast<arma::uword>(tree.nTips);
    if (root >= nodeCount) throw std::out_of_range("Mat::col(): index out of bounds");
    const std::vector<double> logProb =
        counts::rootLogProbabilities(nodes[root], rootProb0, maxCount, shift);
    return arma::Mat<double>(logProb.data(), logProb.size(), 1);
}
