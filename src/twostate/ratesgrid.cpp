#include "twostate/ratesgrid.h"

#include <cmath>
#include <limits>
#include <string>

#include "twostate/likelihood.h"
#include "twostate/mapping.h"

namespace {

// Pairs evaluated between two polls for an interrupt.
const std::size_t kPollEvery = 64;

bool validPair(double a, double b) {
    if (!std::isfinite(a) || !std::isfinite(b) || a < 0.0 || b < 0.0) return false;
    return a + b > 0.0;
}

}  // namespace

void checkTreeSampleView(TreeSampleView const& sample) {
    for (int j = 0; j < sample.nTrees; ++j) {
        const arma::Mat<int> edge(const_cast<int*>(sample.edgeArray) +
                                      static_cast<std::ptrdiff_t>(j) * 2 * sample.nEdges,
                                  static_cast<arma::uword>(sample.nEdges), 2, false, true);
        checkNodeNumbers(edge, static_cast<arma::uword>(sample.nTips),
                         sample.nTrees > 1 ? "tree " + std::to_string(j + 1) + ": " : "");
    }
}

void twoStateLogLikGrid(TreeSampleView const& sample, const double* rate0to1,
                        const double* rate1to0, std::size_t nPairs, GridRoot root,
                        const double rootWeights[2], double* out,
                        morvathen::InterruptPoll const& interrupt) {
    const arma::uword nEdges = static_cast<arma::uword>(sample.nEdges);
    const arma::uword nTips = static_cast<arma::uword>(sample.nTips);
    std::size_t done = 0;
    for (int j = 0; j < sample.nTrees; ++j) {
        const arma::Mat<int> edge(const_cast<int*>(sample.edgeArray) +
                                      static_cast<std::ptrdiff_t>(j) * 2 * sample.nEdges,
                                  nEdges, 2, false, true);
        const arma::Col<double> lengths(const_cast<double*>(sample.branchLengths) +
                                            static_cast<std::ptrdiff_t>(j) * sample.nEdges,
                                        nEdges, false, true);
        const arma::Col<int> tips(const_cast<int*>(sample.tipStates) +
                                      static_cast<std::ptrdiff_t>(j) * sample.nTips,
                                  nTips, false, true);
        double* column = out + static_cast<std::ptrdiff_t>(j) * static_cast<std::ptrdiff_t>(nPairs);
        arma::Col<double> pi(2);
        for (std::size_t p = 0; p < nPairs; ++p) {
            if (++done % kPollEvery == 0) interrupt();
            const double a = rate0to1[p];
            const double b = rate1to0[p];
            if (!validPair(a, b)) {
                column[p] = std::numeric_limits<double>::quiet_NaN();
                continue;
            }
            if (root == GridRoot::Stationary) {
                pi[0] = b / (a + b);
                pi[1] = a / (a + b);
            } else {
                pi[0] = rootWeights[0];
                pi[1] = rootWeights[1];
            }
            column[p] = TwoStatePhyloLogLikelihood(edge, tips, lengths, a, b, pi);
        }
    }
}
