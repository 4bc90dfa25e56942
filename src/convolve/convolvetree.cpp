#include "convolve/convolvetree.h"

#include <cfloat>
#include <cmath>

#include "convolve/convolver.h"
#include "special/logspace.h"
#include "twostate/likelihood.h"

namespace {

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

// The same for tip weights.
double logTipLikelihood(const arma::Mat<int>& edges, const arma::mat& tipWeights,
                        const arma::Col<double>& branchLengths, double rate0to1,
                        double rate1to0, const arma::Col<double>& rootDistribution) {
    const double L = TwoStatePhyloLikelihood(edges, tipWeights, branchLengths, rate0to1,
                                             rate1to0, rootDistribution);
    if (L < DBL_MIN) {
        return TwoStatePhyloLogLikelihood(edges, tipWeights, branchLengths, rate0to1, rate1to0,
                                          rootDistribution);
    }
    return std::log(L);
}

}  // namespace

arma::Mat<double> convolveTree(PhyTree const& tree, int const& maxCount, double const& rate0to1,
                               double const& rate1to0, double const& rootProb0,
                               std::string const& mode, bool countZeroToOne,
                               morvathen::InterruptPoll const& interrupt) {
    PhyConvolver convolver(tree, maxCount, countZeroToOne, interrupt);
    convolver.initializeTransdist(tree, mode);
    convolver.fillQProbs(tree, rate0to1, rate1to0);
    for (long long e = 0; e < tree.nEdges; e += 2) {
        convolver.fillNodeProbs(static_cast<int>(e), tree);
        // Long runs can be interrupted (raised as an exception, so
        // everything is released on the way out).
        if (e % 128 == 0) interrupt();
    }

    const arma::Col<int>& tips = tree.tipStates;
    arma::Col<double> rootDistribution(2);
    rootDistribution[0] = rootProb0;
    rootDistribution[1] = 1 - rootProb0;

    if (mode == "posterior") {
        const arma::Mat<int> edges = oneBasedEdges(tree);
        convolver.logRescaleValue -=
            tree.tipWeights.is_empty()
                ? logTipLikelihood(edges, tips, tree.branchLengths, rate0to1, rate1to0,
                                   rootDistribution)
                : logTipLikelihood(edges, tree.tipWeights, tree.branchLengths, rate0to1,
                                   rate1to0, rootDistribution);
    }

    const arma::uword root = static_cast<arma::uword>(tree.nTips);
    arma::Mat<double> m = arma::join_rows(convolver.transdist0.col(root),
                                          convolver.transdist1.col(root));
    m = arma::log(m);
    const double shift0 = std::log(rootProb0) + convolver.logRescaleValue;
    const double shift1 = std::log(1 - rootProb0) + convolver.logRescaleValue;
    m.col(0) += shift0;
    m.col(1) += shift1;

    arma::Mat<double> result(m.n_rows, 1);
    for (arma::uword i = 0; i < m.n_rows; ++i) result(i, 0) = logspaceAdd(m(i, 0), m(i, 1));
    return result;
}
