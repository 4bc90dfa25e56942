/*
 * Computes the log-likelihood of two-state tip data on rooted binary trees for one pair of rates
 * and, on request, its gradient in those rates. The edge rows are walked as sibling pairs: forward
 * to carry likelihoods from the tips to the root, then backward to carry outside likelihoods down
 * and add one gradient term per branch. The backward walk reads the decays and messages that the
 * forward walk kept. Neither walk checks the order of the rows, so checkLogLikLayout has to accept
 * a tree first. The parsimony count at the end relies on the same order.
 */
#include "twostate/loglikfunction.h"

#include "special/parallel.h"

#include <cmath>
#include <string>
#include <vector>

#include "special/core.h"
#include "twostate/rescale.h"

using morvathen::fail;

namespace {

using twostate::rescalePair;

// Rescaled (exactly) only when the larger falls below the threshold; for
// values of which only ratios are used.
inline void normalizePair(double& x0, double& x1) { rescalePair(x0, x1); }

// The chain at one pair of rates.
struct Chain {
    double s;    // a + b
    double pi0;  // b / s (1/2 when s = 0, where only pi0 + pi1 = 1 matters)
    double pi1;  // a / s
};

// With a = 1 and b = 3, s is 4 and pi is (0.75, 0.25). With both rates 0 the division is skipped;
// every decay then has e = 1 and em = 0, and the two halves still make P the identity.
Chain chainAt(double a, double b) {
    Chain c;
    c.s = a + b;
    if (c.s > 0.0) {
        c.pi0 = b / c.s;
        c.pi1 = a / c.s;
    } else {
        c.pi0 = 0.5;
        c.pi1 = 0.5;
    }
    return c;
}

// e = exp(-z) and em = 1 - e, each accurate: expm1 below z = 1/2, where e is
// near 1, and exp above, where 1 - e does not cancel.
inline void decay(double z, double& e, double& em) {
    // A branch of length 0 has z = 0 and comes out as em = 0 and e = 1, so its message equals the
    // child's likelihoods up to rounding.
    if (z < 0.5) {
        em = -std::expm1(-z);
        e = 1.0 - em;
    } else {
        e = std::exp(-z);
        em = 1.0 - e;
    }
}

// m(x) = sum_y P(x, y) l(y) for x = 0, 1 with P = pi + (I - pi) e written
// without cancellation: P_yy = pi_y + pi_y' e, P_xy = pi_y em.
inline void message(const Chain& c, double e, double em, double l0, double l1, double& m0,
                    double& m1) {
    m0 = (c.pi0 + c.pi1 * e) * l0 + (c.pi1 * em) * l1;
    m1 = (c.pi0 * em) * l0 + (c.pi1 + c.pi0 * e) * l1;
}

// chi = (1 - e^-z) / z - e^-z >= 0: directly from z = 1/10 up (the
// difference loses less than a factor 50 of precision there), below from
// chi = -sum_{n>=1} n (-z)^n / (n + 1)!  (10 terms leave less than 1e-16).
inline double chiOf(double z, double e, double em) {
    if (z >= 0.1) return em / z - e;
    // term holds (-z)^n / (n + 1)!, starting at n = 1. For z = 0.01 the first step gives chi =
    // 0.005, and the second has term = 1.667e-5 and takes off twice that, leaving 0.0049667. At z
    // = 0 the result is 0, with no division by z.
    double term = -z / 2.0;
    double chi = 0.0;
    for (int n = 1; n <= 10; ++n) {
        chi -= n * term;
        term *= -z / (n + 2);
    }
    return chi;
}

// Turns a 1-based node number into a 0-based table row. The test for v < 1 runs first, so the cast
// to an unsigned type is not reached by a negative number.
inline std::size_t nodeIndex(int v, std::size_t nNodes) {
    // NA (the smallest int), 0 and negative numbers are out of range too.
    if (v < 1 || static_cast<std::size_t>(v) > nNodes) {
        fail("node number out of range in the edge matrix");
    }
    return static_cast<std::size_t>(v) - 1u;
}

// The tip rows of the table: the one place where tip data enter.
void tipRows(TipData const& tips, std::size_t nTips, std::vector<double>& table) {
    // Weights take precedence: when they are set, the states are not read. Their values are copied
    // without a check.
    if (tips.weights != nullptr) {
        for (std::size_t i = 0; i < nTips; ++i) {
            // The two columns are interleaved into pairs. With 3 tips, the second tip's weights[1]
            // and weights[4] land in table[2] and table[3].
            table[2 * i] = tips.weights[i];
            table[2 * i + 1] = tips.weights[i + nTips];
        }
        return;
    }
    for (std::size_t i = 0; i < nTips; ++i) {
        const int s = tips.states[i];
        if (s == -1) {
            // With (1, 1) the message up the branch is (1, 1) as well, because each row of P sums
            // to 1, so an unknown tip favours neither state of its parent.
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

// Simulates the upward pass with flags instead of likelihoods. There are as many pairs as internal
// nodes, and no parent may appear in two pairs, so every internal node gets its two children; no
// child may appear twice either, so the rows form one tree.
void checkLogLikLayout(TreeArrays const& tree) {
    const std::size_t nTips = tree.nTips;
    const std::size_t nEdges = tree.nEdges;
    // This test must come before the next one: 2 * nTips - 2 is unsigned and would wrap around for
    // 0 tips.
    if (nTips < 2) fail("the tree needs at least two tips");
    if (nEdges != 2 * nTips - 2) {
        fail("the edge matrix has " + std::to_string(nEdges) + " rows; a rooted binary tree of " +
             std::to_string(nTips) + " tips has " + std::to_string(2 * nTips - 2));
    }
    const std::size_t nNodes = nTips + nEdges / 2;
    // done marks nodes whose likelihoods would be ready at this point, at first only the tips;
    // isChild marks nodes that already hang from a parent.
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
            // Index nTips is the root, which may not be a child. The parent p is marked done only
            // after its pair, so a node that names itself as its child fails here too.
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
    // Lengths are tested here only; the likelihood code multiplies them by s without looking at
    // them again.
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
    // Both rates are known to be non-negative by now, so the sum fails only when both are 0.
    if (!(rate0to1 + rate1to0 > 0.0)) fail("at least one rate must be positive");
    if (root.kind == RootWeighting::Given) {
        const double w0 = root.weights[0], w1 = root.weights[1];
        if (!std::isfinite(w0) || !std::isfinite(w1) || w0 < 0.0 || w1 < 0.0 ||
            !(w0 + w1 > 0.0)) {
            fail("root weights must be finite, >= 0 and not both 0");
        }
    }
}

// Runs one upward pass, reads the value at the root and, if asked, runs one downward pass. Rates
// and root weights are taken as given, so checkLogLikArguments belongs before the call.
LogLikValue twoStateLogLikTree(TreeArrays const& tree, TipData const& tips, double rate0to1,
                               double rate1to0, RootChoice const& root, bool gradient) {
    const std::size_t nTips = tree.nTips;
    const std::size_t nEdges = tree.nEdges;
    if (nTips < 2 || nEdges != 2 * nTips - 2) fail("the edge matrix does not fit the tips");
    const std::size_t nNodes = nTips + nEdges / 2;
    const std::size_t rootRow = nTips;
    const Chain chain = chainAt(rate0to1, rate1to0);

    // Pass up.  With the gradient, every row's message and decay are kept.
    std::vector<double> inside(2 * nNodes, 0.0);
    tipRows(tips, nTips, inside);
    std::vector<double> kept;
    // Four numbers per edge row: e, em and the rescaled message to the parent in state 0 and state
    // 1.
    if (gradient) kept.resize(4 * nEdges);
    long scaleExponent = 0;
    for (std::size_t r = 0; r < nEdges; r += 2) {
        const std::size_t p = nodeIndex(tree.parent[r], nNodes);
        double m[2][2];
        for (std::size_t j = 0; j < 2; ++j) {
            const std::size_t c = nodeIndex(tree.child[r + j], nNodes);
            double e, em;
            decay(chain.s * tree.lengths[r + j], e, em);
            message(chain, e, em, inside[2 * c], inside[2 * c + 1], m[j][0], m[j][1]);
            // Messages and products are both rescaled, so that long chains of small factors do not
            // underflow. The exponents add up over the whole tree in scaleExponent.
            rescalePair(m[j][0], m[j][1], scaleExponent);
            if (gradient) {
                double* k = &kept[4 * (r + j)];
                k[0] = e;
                k[1] = em;
                k[2] = m[j][0];
                k[3] = m[j][1];
            }
        }
        // Given the parent's state the two subtrees are independent, so their messages multiply
        // state by state.
        double l0 = m[0][0] * m[1][0];
        double l1 = m[0][1] * m[1][1];
        rescalePair(l0, l1, scaleExponent);
        inside[2 * p] = l0;
        inside[2 * p + 1] = l1;
    }

    LogLikValue out;
    const double r0 = inside[2 * rootRow], r1 = inside[2 * rootRow + 1];
    const double rootSum = r0 + r1;
    out.rootLikelihood[0] = r0 / rootSum;
    out.rootLikelihood[1] = r1 / rootSum;
    double rho[2];
    double weighted;
    if (root.kind == RootWeighting::Conditional) {
        // For r = (0.2, 0.6) this is 0.4 / 0.8 = 0.5, the same as weighting r by its shares (0.25,
        // 0.75). The guard turns impossible tips into 0, and so into a log of -Inf, where 0 / 0
        // would give NaN.
        weighted = rootSum > 0.0 ? (r0 * r0 + r1 * r1) / rootSum : 0.0;
        rho[0] = out.rootLikelihood[0];
        rho[1] = out.rootLikelihood[1];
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
    // Each form of the root sum scales in proportion to the root row, the conditional one
    // included, so the power of two is taken out exactly once.
    out.logLik = std::log(weighted) - static_cast<double>(scaleExponent) * M_LN2;
    if (!gradient) return out;
    // Leaves before rho is used: for the conditional root it is NaN when both root likelihoods are
    // 0.
    if (!(weighted > 0.0) || !std::isfinite(out.logLik)) {
        out.gradient[0] = out.gradient[1] = NAN;
        return out;
    }

    // Pass down, with one set of outside likelihoods per root weighting:
    // rho, and for the conditional root also (1, 1).
    const int nSets = root.kind == RootWeighting::Conditional ? 2 : 1;
    // The sets lie one after the other, each with a pair per node: node v of a set starts at 2 *
    // set * nNodes + 2 * v.
    std::vector<double> outside(2 * nSets * nNodes, 0.0);
    double g[2][2] = {{0.0, 0.0}, {0.0, 0.0}};  // g[set][rate]
    {
        double o0 = rho[0], o1 = rho[1];
        normalizePair(o0, o1);
        outside[2 * rootRow] = o0;
        outside[2 * rootRow + 1] = o1;
        if (nSets == 2) {
            outside[2 * nNodes + 2 * rootRow] = 1.0;
            outside[2 * nNodes + 2 * rootRow + 1] = 1.0;
        }
    }
    // Going backward through the post-order, a node's outside pair is written as a child before it
    // is read as a parent. The test decrements after comparing, so the unsigned counter ends
    // cleanly at 0.
    for (std::size_t pair = nEdges / 2; pair-- > 0;) {
        const std::size_t r = 2 * pair;
        const std::size_t p = nodeIndex(tree.parent[r], nNodes);
        for (std::size_t j = 0; j < 2; ++j) {
            const std::size_t row = r + j;
            const std::size_t c = nodeIndex(tree.child[row], nNodes);
            const double* self = &kept[4 * row];
            // r + 1 - j is the other row of the pair: r + 1 for j = 0 and r for j = 1.
            const double* sibling = &kept[4 * (r + 1 - j)];
            const double t = tree.lengths[row];
            const double e = self[0], em = self[1];
            const double z = chain.s * t;
            // As z goes to 0, (1 - e^-z) / z tends to 1, which stands in for 0 / 0 on a branch of
            // length 0.
            const double phi1 = z > 0.0 ? em / z : 1.0;
            const double chi = chiOf(z, e, em);
            const double p00 = chain.pi0 + chain.pi1 * e, p01 = chain.pi1 * em;
            const double p10 = chain.pi0 * em, p11 = chain.pi1 + chain.pi0 * e;
            const double l0 = inside[2 * c], l1 = inside[2 * c + 1];
            // Each row of dP/da and dP/db sums to 0, so its product with (l0, l1) reduces to one
            // factor times l1 - l0. The factors for parent state 0 and 1 are fa0 and fa1 for the
            // first rate, fb0 and fb1 for the second.
            const double diff = l1 - l0;
            const double fa0 = chain.pi0 * phi1 + chain.pi1 * e, fa1 = chain.pi0 * chi;
            const double fb0 = chain.pi1 * chi, fb1 = chain.pi1 * phi1 + chain.pi0 * e;
            // Worked out again rather than read from kept: the kept message may carry a power of
            // two that diff does not, and numerator and denominator must share one scale.
            const double m0 = p00 * l0 + p01 * l1, m1 = p10 * l0 + p11 * l1;
            for (int set = 0; set < nSets; ++set) {
                const double* op = &outside[2 * set * nNodes + 2 * p];
                double u0 = op[0] * sibling[2], u1 = op[1] * sibling[3];
                normalizePair(u0, u1);
                const double den = u0 * m0 + u1 * m1;
                // NaN stays NaN through the later additions, so one branch without a positive
                // denominator marks the whole gradient of its set.
                if (!(den > 0.0)) {
                    g[set][0] = g[set][1] = NAN;
                    continue;
                }
                g[set][0] += t * diff * (u0 * fa0 + u1 * fa1) / den;
                g[set][1] -= t * diff * (u0 * fb0 + u1 * fb1) / den;
                // Only internal nodes have a pair below them that will read this. Summing over the
                // parent's state uses the columns of P, where the message upward used its rows.
                if (c >= nTips) {
                    double o0 = u0 * p00 + u1 * p10, o1 = u0 * p01 + u1 * p11;
                    normalizePair(o0, o1);
                    double* oc = &outside[2 * set * nNodes + 2 * c];
                    oc[0] = o0;
                    oc[1] = o1;
                }
            }
        }
    }
    if (root.kind == RootWeighting::Conditional) {
        out.gradient[0] = 2.0 * g[0][0] - g[1][0];
        out.gradient[1] = 2.0 * g[0][1] - g[1][1];
    } else {
        out.gradient[0] = g[0][0];
        out.gradient[1] = g[0][1];
        // The stationary weights themselves move with the rates, which the sums over branches
        // leave out. r0, r1 and weighted share one scale, so the ratio needs no correction.
        if (root.kind == RootWeighting::Stationary && chain.s > 0.0) {
            // d pi / da = (-pi0, pi0) / s, d pi / db = (pi1, -pi1) / s.
            const double rootDiff = (r1 - r0) / weighted;
            out.gradient[0] += chain.pi0 / chain.s * rootDiff;
            out.gradient[1] -= chain.pi1 / chain.s * rootDiff;
        }
    }
    return out;
}

// Each node holds a bit set: 1 for state 0, 2 for state 1, 3 for both. Tips 0 and 1 under one
// parent have nothing in common, so the parent gets 3 and the score rises to 1; joined with
// another tip 1, 3 & 2 = 2 adds nothing.
int fitchScore(TreeArrays const& tree, TipData const& tips) {
    const std::size_t nTips = tree.nTips;
    const std::size_t nNodes = nTips + tree.nEdges / 2;
    std::vector<unsigned char> sets(nNodes, 3);
    for (std::size_t i = 0; i < nTips; ++i) {
        if (tips.weights != nullptr) {
            const bool can0 = tips.weights[i] > 0.0, can1 = tips.weights[i + nTips] > 0.0;
            sets[i] = static_cast<unsigned char>((can0 ? 1 : 0) | (can1 ? 2 : 0));
            // A tip with no positive weight would be an empty set and cost a change at every join,
            // so it counts as unknown.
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
        // The parent's set must be stored before the parent turns up as a child, which the
        // post-order of the pairs provides; until then it reads as 3.
        sets[nodeIndex(tree.parent[r], nNodes)] = common;
    }
    return score;
}

void twoStateLogLikSample(TreeArrays const* trees, TipData const* tips, std::size_t nTrees,
                          double rate0to1, double rate1to0, RootChoice const& root,
                          bool gradient, LogLikValue* out, int threads,
                          morvathen::InterruptPoll const& poll) {
    // Rates and root weights are shared by the sample and checked once, before the loop starts.
    // The layout of the trees is not checked here.
    checkLogLikArguments(rate0to1, rate1to0, root);
    morvathen::parallelFor(
        nTrees, threads,
        [&](std::size_t i, morvathen::InterruptPoll const&) {
            // Each task writes only its own slot, so out needs room for nTrees values and the
            // tasks need no lock.
            out[i] = twoStateLogLikTree(trees[i], tips[i], rate0to1, rate1to0, root, gradient);
        },
        poll);
}
