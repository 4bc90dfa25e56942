/*
 * Computes tip log-likelihoods for each combination of a rate pair and a tree, as one flat list of
 * items handed to parallelFor. An item is decoded into its pair and tree, and an unusable pair
 * yields NaN. Conditional root weights need the root row itself; the other two rules only supply a
 * weight vector to the ordinary likelihood. The grid does not call the node check itself.
 */
#include "twostate/ratesgrid.h"

#include <cmath>
#include <limits>
#include <string>

#include "special/parallel.h"
#include "twostate/likelihood.h"
#include "twostate/mapping.h"

namespace {

// One zero rate passes, as in (0, 2); two are refused because the stationary weights divide by a +
// b.
bool validPair(double a, double b) {
    if (!std::isfinite(a) || !std::isfinite(b) || a < 0.0 || b < 0.0) return false;
    return a + b > 0.0;
}

// The log-likelihood with the root weighted by its own conditional
// likelihoods: log((L0^2 + L1^2) / (L0 + L1)), from the rescaled root row.
double conditionalRootLogLik(arma::Mat<int> const& edge, TipRows const& tips,
                             arma::Col<double> const& lengths, double a, double b,
                             arma::uword nTips) {
    const arma::Cube<double> cube = twoStateTransCube(lengths, edge.n_rows, a, b);
    long scaleExponent = 0;
    const arma::mat table = PartLikelihoods(edge, tips, cube, scaleExponent);
    morvathen::checkRow(table, nTips);
    const double r0 = table(nTips, 0);
    const double r1 = table(nTips, 1);
    const double sum = r0 + r1;
    // A root row of zeros gives 0 here, hence a log of -Inf, where the bare quotient would be 0 /
    // 0. The row (0.2, 0.6) gives 0.4 / 0.8 = 0.5.
    const double weighted = sum > 0.0 ? (r0 * r0 + r1 * r1) / sum : 0.0;
    // Scaling both entries by 2^k scales the quotient by 2^k too, so the exponent is taken off
    // once, not twice as the squares might suggest.
    return std::log(weighted) - static_cast<double>(scaleExponent) * M_LN2;
}

}  // namespace

void checkSampleNodes(TreeSampleView const& sample) {
    for (arma::uword j = 0; j < sample.nTrees; ++j) {
        checkNodeNumbers(sampleEdges(sample, j), sample.nTips,
                         sample.nTrees > 1 ? "tree " + std::to_string(j + 1) + ": " : "");
    }
}

void twoStateLogLikGrid(TreeSampleView const& sample, const double* rate0to1,
                        const double* rate1to0, std::size_t nPairs, GridRoot root,
                        const double rootWeights[2], int threads, double* out,
                        morvathen::InterruptPoll const& interrupt) {
    const std::size_t nItems = nPairs * static_cast<std::size_t>(sample.nTrees);
    morvathen::parallelFor(
        nItems, threads,
        [&](std::size_t item, morvathen::InterruptPoll const&) {
            // The pair runs fastest: with 3 pairs, item 7 is pair 1 of tree 2, matching slot 1 + 3
            // * 2 of out.
            const std::size_t p = item % nPairs;
            const arma::uword j = static_cast<arma::uword>(item / nPairs);
            const double a = rate0to1[p];
            const double b = rate1to0[p];
            if (!validPair(a, b)) {
                out[item] = std::numeric_limits<double>::quiet_NaN();
                return;
            }
            const arma::Mat<int> edge = sampleEdges(sample, j);
            const arma::Col<double> lengths = sampleLengths(sample, j);
            if (root == GridRoot::Conditional) {
                out[item] = conditionalRootLogLik(edge, sampleTips(sample, j), lengths, a, b,
                                                  sample.nTips);
                return;
            }
            arma::Col<double> pi(2);
            if (root == GridRoot::Stationary) {
                // Rates a = 1, b = 3 give (0.75, 0.25): the flows pi[0] * a and pi[1] * b balance.
                pi[0] = b / (a + b);
                pi[1] = a / (a + b);
            } else {
                pi[0] = rootWeights[0];
                pi[1] = rootWeights[1];
            }
            out[item] = TwoStatePhyloLogLikelihood(edge, sampleTips(sample, j), lengths, a, b, pi);
        },
        interrupt);
}
