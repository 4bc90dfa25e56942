#include "twostate/loglikfunction.h"

#include "special/parallel.h"

#include <cmath>
#include <string>
#include <vector>

#include "special/core.h"
#include "engine/treepasses.h"
#include "models/twostatemodel.h"

using morvathen::fail;

namespace {

using engine::nodeIndex;

// The tip rows of the table: the one place where tip data enter.
void tipRows(TipData const& tips, std::size_t nTips, double* table) {
    if (tips.weights != nullptr) {
        for (std::size_t i = 0; i < nTips; ++i) {
            table[2 * i] = tips.weights[i];
            table[2 * i + 1] = tips.weights[i + nTips];
        }
        return;
    }
    for (std::size_t i = 0; i < nTips; ++i) {
        const int s = tips.states[i];
        if (s == -1) {
            table[2 * i] = 1.0;
            table[2 * i + 1] = 1.0;
        } else if (s == 0 || s == 1) {
            table[2 * i] = s == 0 ? 1.0 : 0.0;
            table[2 * i + 1] = s == 1 ? 1.0 : 0.0;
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
    if (nTips < 2 || tree.nEdges != 2 * nTips - 2) fail("the edge matrix does not fit the tips");
    TwoStateModel model;
    model.rate0to1 = rate0to1;
    model.rate1to0 = rate1to0;
    engine::RootRule rule;
    rule.kind = root.kind;
    rule.weights = root.weights;
    // Both rates 0 (the identity chain) has every distribution stationary;
    // (1/2, 1/2) stands for it.
    const double half[2] = {0.5, 0.5};
    if (rule.kind == RootWeighting::Stationary && !(rate0to1 + rate1to0 > 0.0)) {
        rule.kind = RootWeighting::Given;
        rule.weights = half;
    }
    const engine::TreePassOutput v =
        engine::treePasses(tree, model, rule, gradient, false,
                           [&](double* inside) { tipRows(tips, nTips, inside); });
    LogLikValue out;
    out.logLik = v.logLik;
    out.rootLikelihood[0] = v.rootConditional[0];
    out.rootLikelihood[1] = v.rootConditional[1];
    if (gradient) {
        out.gradient[0] = v.gradient[0];
        out.gradient[1] = v.gradient[1];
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
    checkLogLikArguments(rate0to1, rate1to0, root);
    morvathen::parallelFor(
        nTrees, threads,
        [&](std::size_t i, morvathen::InterruptPoll const&) {
            out[i] = twoStateLogLikTree(trees[i], tips[i], rate0to1, rate1to0, root, gradient);
        },
        poll);
}
