/*
 * Computes the log-likelihood of the tip states, with an optional gradient in the two rates, and a
 * parsimony count from the same arrays. The passes read the edge rows in the order given without
 * testing it, so the layout check must have passed first. One evaluation fills the tip rows of a
 * node table, makes one pass up the tree, combines the root row with the chosen root weights and
 * removes the accumulated rescaling in log space. The sample entry checks rates and root weights
 * once, then runs the trees in parallel.
 */
#include "twostate/loglikfunction.h"

#include "special/parallel.h"

#include <cmath>
#include <string>
#include <vector>

#include "engine/passes.h"
#include "engine/twostatepasses.h"
#include "special/core.h"
#include "twostate/chain.h"

using morvathen::fail;
using engine::nodeIndex;

namespace {

// The tip rows of the table (`width` values per node, the tip's two
// likelihoods first): the one place where tip data enter.
void tipRows(TipData const& tips, std::size_t nTips, std::size_t width,
             std::vector<double>& table) {
    // The weights are column-major, so tip i has its state 1 weight at i + nTips. In the wider
    // gradient table the tip's other entries keep their initial zeros, the correct derivatives,
    // since a tip's likelihoods do not depend on the rates.
    if (tips.weights != nullptr) {
        for (std::size_t i = 0; i < nTips; ++i) {
            table[width * i] = tips.weights[i];
            table[width * i + 1] = tips.weights[i + nTips];
        }
        return;
    }
    for (std::size_t i = 0; i < nTips; ++i) {
        const int s = tips.states[i];
        if (s == -1) {
            table[width * i] = 1.0;
            table[width * i + 1] = 1.0;
        } else if (s == 0 || s == 1) {
            table[width * i] = s == 0 ? 1.0 : 0.0;
            table[width * i + 1] = s == 1 ? 1.0 : 0.0;
        } else {
            fail("tip states must be 0, 1 or -1 (unknown)");
        }
    }
}

}  // namespace

void checkLogLikLayout(TreeArrays const& tree) {
    const std::size_t nTips = tree.nTips;
    const std::size_t nEdges = tree.nEdges;
    if (nTips < 2) fail("the tree needs at least two tips");
    if (nEdges != 2 * nTips - 2) {
        fail("the edge matrix has " + std::to_string(nEdges) + " rows; a rooted binary tree of " +
             std::to_string(nTips) + " tips has " + std::to_string(2 * nTips - 2));
    }
    const std::size_t nNodes = nTips + nEdges / 2;
    // `done` marks nodes already finished, tips from the start; `isChild` marks nodes that already
    // have a parent. With 3 tips the (parent, child) rows (5,1), (5,2), (4,3), (4,5) pass: node 5
    // is finished before the last row uses it.
    std::vector<char> done(nNodes, 0), isChild(nNodes, 0);
    for (std::size_t i = 0; i < nTips; ++i) done[i] = 1;
    for (std::size_t r = 0; r < nEdges; r += 2) {
        const std::size_t p = nodeIndex(tree.parent[r], nNodes);
        if (tree.parent[r + 1] != tree.parent[r]) {
            fail("edge rows " + std::to_string(r + 1) + " and " + std::to_string(r + 2) +
                 " are not siblings");
        }
        if (p < nTips || done[p]) {
            fail("edge rows " + std::to_string(r + 1) + " and " + std::to_string(r + 2) +
                 " have a tip or an already finished node as parent");
        }
        for (std::size_t k = r; k < r + 2; ++k) {
            const std::size_t c = nodeIndex(tree.child[k], nNodes);
            // The root is nTips here because c is 0-based. There are as many rows as nodes other
            // than the root, so distinct children mean each of those nodes gets exactly one
            // parent.
            if (c == nTips || isChild[c] || !done[c]) {
                fail("edge row " + std::to_string(k + 1) +
                     " breaks the post-order of sibling pairs");
            }
            isChild[c] = 1;
        }
        done[p] = 1;
    }
    if (static_cast<std::size_t>(tree.parent[nEdges - 1]) != nTips + 1) {
        fail("the last pair of edge rows must hang from the root");
    }
    for (std::size_t i = 0; i < nEdges; ++i) {
        const double t = tree.lengths[i];
        if (!std::isfinite(t) || t < 0.0) fail("branch lengths must be finite and >= 0");
    }
}

void checkLogLikArguments(double rate0to1, double rate1to0, RootChoice const& root) {
    if (!std::isfinite(rate0to1) || !std::isfinite(rate1to0) || rate0to1 < 0.0 ||
        rate1to0 < 0.0) {
        fail("rates must be finite and >= 0");
    }
    if (!(rate0to1 + rate1to0 > 0.0)) fail("at least one rate must be positive");
    // Given weights need not sum to 1: multiplying both by c adds log(c) to the log-likelihood and
    // leaves the gradient unchanged.
    if (root.kind == RootWeighting::Given) {
        const double w0 = root.weights[0], w1 = root.weights[1];
        if (!std::isfinite(w0) || !std::isfinite(w1) || w0 < 0.0 || w1 < 0.0 ||
            !(w0 + w1 > 0.0)) {
            fail("root weights must be finite, >= 0 and not both 0");
        }
    }
}

LogLikValue twoStateLogLikTree(TreeArrays const& tree, TipData const& tips, double rate0to1,
                               double rate1to0, RootChoice const& root, bool gradient) {
    const std::size_t nTips = tree.nTips;
    const std::size_t nEdges = tree.nEdges;
    if (nTips < 2 || nEdges != 2 * nTips - 2) fail("the edge matrix does not fit the tips");
    const std::size_t nNodes = nTips + nEdges / 2;
    const std::size_t rootRow = nTips;
    const TwoStateRates chain = twoStateRates(rate0to1, rate1to0);
    const engine::CheckedRows rows{tree, nNodes};
    const double* lengths = tree.lengths;

    // The value alone: the engine's pass up over (L(0), L(1)) per node.  With
    // the gradient: the forward-mode pass over six values per node, whose
    // first two are the same numbers bit for bit.
    const std::size_t width = gradient ? engine::kTwoStateForwardWidth : 2;
    std::vector<double> table(width * nNodes, 0.0);
    tipRows(tips, nTips, width, table);
    long scaleExponent = 0;
    if (gradient) {
        engine::twoStateForwardPass<TwoStateBranch>(
            rows, nEdges, nTips,
            [&](std::size_t r, TwoStateBranch& b) { twoStateBranch(chain, lengths[r], b); },
            table.data(), scaleExponent);
    } else {
        engine::upPass<2>(
            rows, nEdges, 2,
            [&](std::size_t r, double* buffer) -> const double* {
                twoStateTransition(chain, lengths[r], buffer);
                return buffer;
            },
            engine::interleaved<2>(table.data(), 2), scaleExponent);
    }

    LogLikValue out;
    const double* top = &table[width * rootRow];
    const double r0 = top[0], r1 = top[1];
    const double rootSum = r0 + r1;
    out.rootLikelihood[0] = r0 / rootSum;
    out.rootLikelihood[1] = r1 / rootSum;
    double rho[2];
    double weighted;
    // For r = (0.3, 0.1) this is 0.1 / 0.4 = 0.25. Scaling r by 2^k scales the result by 2^k, so
    // the one correction below serves every root choice. A zero sum gives 0 instead of 0 / 0, and
    // so a log-likelihood of -Inf.
    if (root.kind == RootWeighting::Conditional) {
        weighted = rootSum > 0.0 ? (r0 * r0 + r1 * r1) / rootSum : 0.0;
    } else {
        if (root.kind == RootWeighting::Stationary) {
            rho[0] = chain.pi0;
            rho[1] = chain.pi1;
        } else {
            rho[0] = root.weights[0];
            rho[1] = root.weights[1];
        }
        weighted = rho[0] * r0 + rho[1] * r1;
    }
    // The root row carries a factor 2^scaleExponent; an exponent of 300 takes 300 * 0.6931 =
    // 207.94 off the log.
    out.logLik = std::log(weighted) - static_cast<double>(scaleExponent) * M_LN2;
    if (!gradient) return out;
    if (!(weighted > 0.0) || !std::isfinite(out.logLik)) {
        out.gradient[0] = out.gradient[1] = NAN;
        return out;
    }

    // The root's derivatives (rescaled with its likelihoods, so ratios are
    // exact): dL/da at top[2..3], dL/db at top[4..5].
    const double* da = top + 2;
    const double* db = top + 4;
    if (root.kind == RootWeighting::Conditional) {
        // log L = log(sum L_s^2) - log(sum L_s).
        const double squares = r0 * r0 + r1 * r1;
        out.gradient[0] = 2.0 * (r0 * da[0] + r1 * da[1]) / squares - (da[0] + da[1]) / rootSum;
        out.gradient[1] = 2.0 * (r0 * db[0] + r1 * db[1]) / squares - (db[0] + db[1]) / rootSum;
    } else {
        out.gradient[0] = (rho[0] * da[0] + rho[1] * da[1]) / weighted;
        out.gradient[1] = (rho[0] * db[0] + rho[1] * db[1]) / weighted;
        // The stationary weights move with the rates, which adds a term. With both rates 1, s = 2,
        // pi = (0.5, 0.5) and r = (0.2, 0.6), `weighted` is 0.4 and `rootDiff` is 1, so the first
        // derivative gains 0.25 and the second loses 0.25.
        if (root.kind == RootWeighting::Stationary && chain.s > 0.0) {
            // d pi / da = (-pi0, pi0) / s, d pi / db = (pi1, -pi1) / s.
            const double rootDiff = (r1 - r0) / weighted;
            out.gradient[0] += chain.pi0 / chain.s * rootDiff;
            out.gradient[1] -= chain.pi1 / chain.s * rootDiff;
        }
    }
    return out;
}

int fitchScore(TreeArrays const& tree, TipData const& tips) {
    const std::size_t nTips = tree.nTips;
    const std::size_t nNodes = nTips + tree.nEdges / 2;
    std::vector<unsigned char> sets(nNodes, 3);
    for (std::size_t i = 0; i < nTips; ++i) {
        if (tips.weights != nullptr) {
            const bool can0 = tips.weights[i] > 0.0, can1 = tips.weights[i + nTips] > 0.0;
            // Bit 1 stands for state 0 and bit 2 for state 1. A tip without a positive weight
            // becomes 3, compatible with both states.
            sets[i] = static_cast<unsigned char>((can0 ? 1 : 0) | (can1 ? 2 : 0));
            if (sets[i] == 0) sets[i] = 3;
        } else {
            const int s = tips.states[i];
            sets[i] = s == 0 ? 1 : (s == 1 ? 2 : 3);
        }
    }
    int score = 0;
    for (std::size_t r = 0; r < tree.nEdges; r += 2) {
        const unsigned char a = sets[nodeIndex(tree.child[r], nNodes)];
        const unsigned char b = sets[nodeIndex(tree.child[r + 1], nNodes)];
        // The parent takes the intersection of its children's sets or, if that is empty, their
        // union at the cost of one change: sets 1 and 2 give 0, so the parent gets 3 and the score
        // rises by 1.
        unsigned char common = a & b;
        if (common == 0) {
            common = a | b;
            ++score;
        }
        sets[nodeIndex(tree.parent[r], nNodes)] = common;
    }
    return score;
}

void twoStateLogLikSample(TreeArrays const* trees, TipData const* tips, std::size_t nTrees,
                          double rate0to1, double rate1to0, RootChoice const& root,
                          bool gradient, LogLikValue* out, int threads,
                          morvathen::InterruptPoll const& poll) {
    // Done once before any thread starts, since twoStateLogLikTree does not test the rates or root
    // weights itself.
    checkLogLikArguments(rate0to1, rate1to0, root);
    morvathen::parallelFor(
        nTrees, threads,
        [&](std::size_t i, morvathen::InterruptPoll const&) {
            // Each task writes only its own slot, so the order in which threads take the trees
            // cannot change the results.
            out[i] = twoStateLogLikTree(trees[i], tips[i], rate0to1, rate1to0, root, gradient);
        },
        poll);
}
