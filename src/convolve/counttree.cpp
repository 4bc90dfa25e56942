#include "convolve/counttree.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <stdexcept>
#include <utility>

#include "special/logspace.h"
#include "special/parallel.h"

namespace counts {

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Trees of fewer pairs of rows are convolved on one thread.
const long long kSplitPairs = 256;

[[noreturn]] void outOfRange(const char* what) { throw std::out_of_range(what); }

double machineMemory() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    return static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE));
#else
    return 0.0;
#endif
}

// log(e^x + e^y) with -Inf as the neutral element.
inline double logAdd(double x, double y) {
    if (x == -kInf) return y;
    if (y == -kInf) return x;
    return x > y ? x + std::log1p(std::exp(y - x)) : y + std::log1p(std::exp(x - y));
}

// log of the generating function of one branch, entry (s, c):
//   G_sc(z) = [exp(t M)]_sc,  M = [[-a, a z01], [b z10, -b]],
// the sum over histories from s to c of their probability times z raised to
// the number of counted transitions (z01 = e^theta01 marks the 0-to-1 ones,
// z10 = e^theta10 the 1-to-0 ones).  With p = (a + b) / 2, d = (a - b) / 2,
// D = sqrt(d^2 + a b z01 z10) and the eigenvalues -p +- D:
//   G00 = e^{l t} ((1 - w) + w e^{-2Dt}),  G11 = e^{l t} (w + (1 - w) e^{-2Dt}),
//   G01 = e^{l t} a z01 t h(2Dt),          G10 = e^{l t} b z10 t h(2Dt),
// l = -p + D = a b (z01 z10 - 1) / (D + p), w = (D + d) / (2D),
// h(x) = (1 - e^-x) / x: sums of non-negative terms throughout, with the
// differences D - d and D + d formed as quotients, so that nothing cancels.
void logBranchGenerating(double a, double b, double t, double theta01, double theta10,
                         double out[2][2]) {
    const double s = a + b;
    if (!(s > 0.0)) {
        out[0][0] = out[1][1] = 0.0;
        out[0][1] = out[1][0] = -kInf;
        return;
    }
    const double theta = theta01 + theta10;
    const double p = 0.5 * s;
    const double d = 0.5 * (a - b);
    const double r = std::sqrt(a) * std::sqrt(b) * std::exp(0.5 * theta);  // sqrt(a b z01 z10)
    const double D = std::hypot(d, r);
    // a b overflows for rates near 1e300 (branch lengths near 1e-300), and
    // times expm1(0) = 0 it would be NaN: then a / (D + p) <= 1 first.
    const double ab = a * b;
    const double l = std::isfinite(ab) ? ab * std::expm1(theta) / (D + p)
                                       : (a / (D + p)) * (b * std::expm1(theta));
    double w, wc;  // w and 1 - w
    if (d >= 0.0) {
        w = (D + d) / (2.0 * D);
        wc = (r / (D + d)) * (r / (2.0 * D));
    } else {
        wc = (D - d) / (2.0 * D);
        w = (r / (D - d)) * (r / (2.0 * D));
    }
    const double x = 2.0 * D * t;
    const double e = std::exp(-x);
    const double h = x > 0.0 ? -std::expm1(-x) / x : 1.0;
    const double lt = l * t;
    out[0][0] = lt + std::log(wc + w * e);
    out[1][1] = lt + std::log(w + wc * e);
    const double logOff = lt + std::log(t) + std::log(h);
    out[0][1] = logOff + std::log(a) + theta01;
    out[1][0] = logOff + std::log(b) + theta10;
}

// The pairs of rows of a tree (checked to be in paired post-order) grouped
// for threads: clades cut below the root, each with its pairs in row order
// (post-order within the clade), and the pairs above the clades in row
// order.  A pass that fills each node from its children's values gives the
// same values whichever group, thread or order computes the clades.
struct PairSplit {
    std::vector<std::vector<long long>> clades;
    std::vector<long long> top;
    int threads = 1;
    std::vector<PairNodes> pairs;  // the nodes of each pair, checked
    std::vector<double> cladeWork;  // each clade's work, in the order of `clades`
    double total = 0.0;             // the work of the whole tree
};

// Clades of roughly equal work (one value per pair): the clade of most work
// is split into its children while it is above total / (4 threads), at
// most 16 clades per thread.
PairSplit splitPairs(const PhyTree& tree, const std::vector<double>& pairWork, int threads);

// fill(p) for every pair p: the clades on the threads (largest first), then
// the pairs above them on the calling thread.
template <class Fill>
void fillPairs(const PairSplit& split, const Fill& fill, const morvathen::InterruptPoll& poll) {
    morvathen::parallelFor(
        split.clades.size(), split.threads,
        [&](std::size_t k, const morvathen::InterruptPoll& itemPoll) {
            const std::vector<long long>& pairs = split.clades[k];
            for (std::size_t j = 0; j < pairs.size(); ++j) {
                fill(pairs[j]);
                if (j % 512 == 0) itemPoll();
            }
        },
        poll);
    for (long long p : split.top) fill(p);
}

// log F(e^theta): the generating function of the count on the whole tree,
// sum over counts k of P(k, tip data) e^{theta k}, by pruning in logs.
double logTreeGenerating(const PhyTree& tree, const arma::Mat<double>& logWeights,
                         const CountRequest& req, double theta, std::vector<double>& logf,
                         const PairSplit* split = nullptr,
                         const morvathen::InterruptPoll& poll = morvathen::InterruptPoll()) {
    const arma::uword nTips = static_cast<arma::uword>(tree.nTips);
    const arma::uword nodes = phyTreeNodeCount(tree);
    logf.assign(2 * nodes, -kInf);
    for (arma::uword i = 0; i < nTips; ++i) {
        logf[2 * i] = logWeights.at(i, 0);
        logf[2 * i + 1] = logWeights.at(i, 1);
    }
    const double a = req.rate0to1, b = req.rate1to0;
    auto fill = [&](long long pair) {
        const long long e = 2 * pair;
        const arma::uword parent = static_cast<arma::uword>(tree.edges.at(e, 0));
        double side[2] = {0.0, 0.0};
        for (long long k = e; k <= e + 1; ++k) {
            const bool counted = req.counted.empty() || req.counted[static_cast<std::size_t>(k)];
            const double th01 = counted && req.countZeroToOne ? theta : 0.0;
            const double th10 = counted && !req.countZeroToOne ? theta : 0.0;
            double g[2][2];
            logBranchGenerating(a, b, tree.branchLengths.at(k), th01, th10, g);
            const arma::uword child = static_cast<arma::uword>(tree.edges.at(k, 1));
            for (int s = 0; s < 2; ++s) {
                side[s] += logAdd(g[s][0] + logf[2 * child], g[s][1] + logf[2 * child + 1]);
            }
        }
        logf[2 * parent] = side[0];
        logf[2 * parent + 1] = side[1];
    };
    if (split) {
        fillPairs(*split, fill, poll);
    } else {
        for (long long p = 0; p < tree.nEdges / 2; ++p) fill(p);
    }
    const arma::uword root = nTips;
    return logAdd(std::log(req.rootProb0) + logf[2 * root],
                  std::log(1.0 - req.rootProb0) + logf[2 * root + 1]);
}

// Mean and variance of the count given the tip data, from the branch
// tables' own moments, by pruning: at a node the two sides add (their counts
// are independent given the node's state); over a child's state the side is
// a mixture.
void countMoments(const PhyTree& tree, const arma::Mat<double>& logWeights,
                  const BranchTableSet& branches, double rootProb0, double& mean,
                  double& variance, const PairSplit* split = nullptr,
                  const morvathen::InterruptPoll& poll = morvathen::InterruptPoll()) {
    const arma::uword nTips = static_cast<arma::uword>(tree.nTips);
    const arma::uword nodes = phyTreeNodeCount(tree);
    std::vector<BranchMomentTable> moments(branches.tables.size());
    if (split) {
        const std::size_t block = 64;
        morvathen::parallelFor(
            (moments.size() + block - 1) / block, split->threads,
            [&](std::size_t k, const morvathen::InterruptPoll&) {
                const std::size_t end = std::min(moments.size(), (k + 1) * block);
                for (std::size_t i = k * block; i < end; ++i) {
                    moments[i] = branchMoments(branches.tables[i]);
                }
            },
            poll);
    } else {
        for (std::size_t i = 0; i < branches.tables.size(); ++i) {
            moments[i] = branchMoments(branches.tables[i]);
        }
    }
    std::vector<double> logf(2 * nodes, -kInf), mu(2 * nodes, 0.0), var(2 * nodes, 0.0);
    for (arma::uword i = 0; i < nTips; ++i) {
        logf[2 * i] = logWeights.at(i, 0);
        logf[2 * i + 1] = logWeights.at(i, 1);
    }
    // Mixture of components (log weight, mean, variance).
    auto mix = [](const double* lw, const double* m, const double* v, int n, double& logTotal,
                  double& meanOut, double& varOut) {
        logTotal = -kInf;
        for (int i = 0; i < n; ++i) logTotal = logAdd(logTotal, lw[i]);
        meanOut = 0.0;
        varOut = 0.0;
        if (logTotal == -kInf) return;
        for (int i = 0; i < n; ++i) {
            if (lw[i] == -kInf) continue;
            meanOut += std::exp(lw[i] - logTotal) * m[i];
        }
        for (int i = 0; i < n; ++i) {
            if (lw[i] == -kInf) continue;
            const double dm = m[i] - meanOut;
            varOut += std::exp(lw[i] - logTotal) * (v[i] + dm * dm);
        }
    };
    auto fill = [&](long long pair) {
        const long long e = 2 * pair;
        const arma::uword parent = static_cast<arma::uword>(tree.edges.at(e, 0));
        double lp[2] = {0.0, 0.0}, mp[2] = {0.0, 0.0}, vp[2] = {0.0, 0.0};
        for (long long k = e; k <= e + 1; ++k) {
            const arma::uword child = static_cast<arma::uword>(tree.edges.at(k, 1));
            const BranchMomentTable& bm = moments[static_cast<std::size_t>(branches.slot[k])];
            for (int s = 0; s < 2; ++s) {
                double lw[2], m[2], v[2];
                for (int c = 0; c < 2; ++c) {
                    lw[c] = (bm.prob[s][c] > 0.0 ? std::log(bm.prob[s][c]) : -kInf) +
                            logf[2 * child + c];
                    m[c] = bm.mean[s][c] + mu[2 * child + c];
                    v[c] = bm.variance[s][c] + var[2 * child + c];
                }
                double lt, mt, vt;
                mix(lw, m, v, 2, lt, mt, vt);
                lp[s] += lt;
                mp[s] += mt;
                vp[s] += vt;
            }
        }
        for (int s = 0; s < 2; ++s) {
            logf[2 * parent + s] = lp[s];
            mu[2 * parent + s] = mp[s];
            var[2 * parent + s] = vp[s];
        }
    };
    if (split) {
        fillPairs(*split, fill, poll);
    } else {
        for (long long p = 0; p < tree.nEdges / 2; ++p) fill(p);
    }
    const arma::uword root = nTips;
    const double lw[2] = {std::log(rootProb0) + logf[2 * root],
                          std::log(1.0 - rootProb0) + logf[2 * root + 1]};
    double lt;
    mix(lw, &mu[2 * root], &var[2 * root], 2, lt, mean, variance);
}

// The smallest N (as a real number) such that the Chernoff bound gives
// P(count >= N) <= tailTarget: min over theta > 0 of (K(theta) - log eps) / theta,
// K the log of E[e^{theta count} | data].  (K(theta) + c) / theta is unimodal
// in theta (its derivative has the sign of theta K' - K - c, which grows), so
// a golden-section search in log theta finds the minimum.  The bracket is
// centred on the Gaussian optimum sqrt(2c / variance).
double chernoffCount(const PhyTree& tree, const arma::Mat<double>& logWeights,
                     const CountRequest& req, double logF1, double mean, double variance,
                     const morvathen::InterruptPoll& interrupt,
                     const PairSplit* split = nullptr) {
    const double c = -std::log(req.tailTarget);
    std::vector<double> logf;
    auto bound = [&](double logTheta) {
        const double theta = std::exp(logTheta);
        const double K =
            logTreeGenerating(tree, logWeights, req, theta, logf, split, interrupt) - logF1;
        interrupt();
        return (K + c) / theta;
    };
    const double theta0 = variance > 0.0 ? std::sqrt(2.0 * c / variance) : 50.0;
    double lo = std::log(std::min(std::max(theta0 / 30.0, 1e-7), 1.0));
    double hi = std::log(std::min(std::max(theta0 * 30.0, 1.0), 50.0));
    const double golden = 0.5 * (std::sqrt(5.0) - 1.0);
    double x1 = hi - golden * (hi - lo), x2 = lo + golden * (hi - lo);
    double f1 = bound(x1), f2 = bound(x2);
    for (int i = 0; i < 28; ++i) {
        if (f1 <= f2) {
            hi = x2;
            x2 = x1;
            f2 = f1;
            x1 = hi - golden * (hi - lo);
            f1 = bound(x1);
        } else {
            lo = x1;
            x1 = x2;
            f1 = f2;
            x2 = lo + golden * (hi - lo);
            f2 = bound(x2);
        }
    }
    const double best = std::min(f1, f2);
    // The count is at least its mean somewhere: never below it.
    return std::max(best, mean);
}

void checkRequest(const PhyTree& tree, const arma::Mat<double>& tipWeights,
                  const CountRequest& req) {
    const long long nTips = tree.nTips;
    const long long nEdges = tree.nEdges;
    if (nTips < 2) morvathen::fail("the tree needs at least two tips; it has %d", nTips);
    if (nEdges != 2 * nTips - 2 || static_cast<long long>(tree.edges.n_rows) != nEdges ||
        tree.edges.n_cols != 2) {
        morvathen::fail("the edge matrix must have 2 columns and %d rows (a rooted binary tree "
                        "with %d tips), one branch length per row",
                        2 * nTips - 2, nTips);
    }
    const long long nodes = nTips + nEdges / 2;
    std::vector<char> done(static_cast<std::size_t>(nodes), 0);
    for (long long i = 0; i < nTips; ++i) done[static_cast<std::size_t>(i)] = 1;
    for (long long e = 0; e < nEdges; e += 2) {
        const int p = tree.edges.at(e, 0);
        if (p != tree.edges.at(e + 1, 0) || p < nTips || p >= nodes || done[p]) {
            morvathen::fail("edge rows %d and %d are not a sibling pair in post-order", e + 1,
                            e + 2);
        }
        for (long long k = e; k <= e + 1; ++k) {
            const int c = tree.edges.at(k, 1);
            if (c < 0 || c >= nodes || c == nTips || !done[c] || done[c] == 2) {
                morvathen::fail("edge row %d: node %d is not a finished child here (rows must "
                                "come in sibling pairs in post-order)",
                                k + 1, c + 1);
            }
            done[c] = 2;
        }
        done[p] = 1;
    }
    if (tree.edges.at(nEdges - 1, 0) != nTips) {
        morvathen::fail("the last pair of edge rows must belong to the root");
    }
    for (long long e = 0; e < nEdges; ++e) {
        const double t = tree.branchLengths.at(e);
        if (!std::isfinite(t) || t < 0.0) {
            morvathen::fail("branch length %d is %g; lengths must be finite and >= 0", e + 1, t);
        }
    }
    if (!std::isfinite(req.rate0to1) || req.rate0to1 < 0 || !std::isfinite(req.rate1to0) ||
        req.rate1to0 < 0) {
        morvathen::fail("the rates must be finite and >= 0");
    }
    if (!(req.rootProb0 >= 0.0 && req.rootProb0 <= 1.0)) {
        morvathen::fail("the root probability of state 0 must be in [0, 1]");
    }
    if (req.mode != CountMode::Prior) {
        if (static_cast<long long>(tipWeights.n_rows) != nTips || tipWeights.n_cols != 2) {
            morvathen::fail("the tip weights must be a matrix of %d rows and 2 columns", nTips);
        }
        for (arma::uword i = 0; i < tipWeights.n_elem; ++i) {
            const double w = tipWeights[i];
            if (!std::isfinite(w) || w < 0) {
                morvathen::fail("tip weights must be finite and >= 0");
            }
        }
    }
    if (!req.counted.empty() && static_cast<long long>(req.counted.size()) != nEdges) {
        morvathen::fail("the counted flags must be one per edge row (%d), not %d", nEdges,
                        static_cast<long long>(req.counted.size()));
    }
    if (req.maxCount < -1) morvathen::fail("maxCount must be 0 or more");
    if (!(req.tailTarget > 0.0 && req.tailTarget < 1.0)) {
        morvathen::fail("the tail target must be in (0, 1)");
    }
}

// The number of internal nodes whose tables are alive at once, at most, when
// the children's tables are dropped as soon as their parent is done.
long long peakLiveTables(const PhyTree& tree) {
    long long live = 0, peak = 0;
    for (long long e = 0; e < tree.nEdges; e += 2) {
        live += 1;
        peak = std::max(peak, live);
        for (long long k = e; k <= e + 1; ++k) {
            if (tree.edges.at(k, 1) >= tree.nTips) live -= 1;
        }
    }
    return peak;
}

std::string gigabytes(double bytes) { return morvathen::format("%.1f GB", bytes / 1e9); }

PairSplit splitPairs(const PhyTree& tree, const std::vector<double>& pairWork, int threads) {
    const arma::uword nodeCount = phyTreeNodeCount(tree);
    const long long nPairs = tree.nEdges / 2;
    const arma::uword nTips = static_cast<arma::uword>(tree.nTips);
    if (static_cast<long long>(pairWork.size()) != nPairs) {
        morvathen::fail("the predicted work must have one value per pair of rows");
    }
    std::vector<long long> pairOf(nodeCount, -1);
    std::vector<double> work(nodeCount, 0.0);
    std::vector<PairNodes> pairs(static_cast<std::size_t>(nPairs));
    for (long long e = 0; e < tree.nEdges; e += 2) {
        const PairNodes pair = checkedPair(tree, e, nodeCount);
        pairs[static_cast<std::size_t>(e / 2)] = pair;
        pairOf[pair.parent] = e / 2;
        work[pair.parent] = pairWork[static_cast<std::size_t>(e / 2)] + work[pair.left] +
                            work[pair.right];
    }
    const arma::uword root = nTips;
    const double grain = work[root] / (4.0 * threads);
    const std::size_t maxClades = 16u * static_cast<std::size_t>(threads);
    std::priority_queue<std::pair<double, arma::uword>> open;
    open.push({work[root], root});
    while (!open.empty() && open.top().first > grain && open.size() < maxClades) {
        const arma::uword v = open.top().second;
        open.pop();
        const PairNodes& pair = pairs[static_cast<std::size_t>(pairOf[v])];
        for (arma::uword c : {pair.left, pair.right}) {
            if (c >= nTips) open.push({work[c], c});
        }
    }
    PairSplit out;
    out.threads = threads;
    out.total = work[root];
    std::vector<long long> cladeOfPair(static_cast<std::size_t>(nPairs), -1);
    long long k = 0;
    for (; !open.empty(); open.pop(), ++k) {
        out.cladeWork.push_back(open.top().first);
        std::vector<arma::uword> stack{open.top().second};
        while (!stack.empty()) {
            const arma::uword v = stack.back();
            stack.pop_back();
            if (v < nTips) continue;
            const long long p = pairOf[v];
            cladeOfPair[static_cast<std::size_t>(p)] = k;
            stack.push_back(pairs[static_cast<std::size_t>(p)].left);
            stack.push_back(pairs[static_cast<std::size_t>(p)].right);
        }
    }
    out.clades.resize(static_cast<std::size_t>(k));
    for (long long p = 0; p < nPairs; ++p) {
        const long long c = cladeOfPair[static_cast<std::size_t>(p)];
        if (c >= 0) {
            out.clades[static_cast<std::size_t>(c)].push_back(p);
        } else {
            out.top.push_back(p);
        }
    }
    out.pairs = std::move(pairs);
    return out;
}

}  // namespace

const BranchCounts& BranchTableSet::of(long long e) const {
    static const BranchCounts none;
    if (e < 0 || e >= static_cast<long long>(slot.size()) || slot[e] < 0) return none;
    return tables[static_cast<std::size_t>(slot[e])];
}

PairNodes checkedPair(const PhyTree& tree, long long e, arma::uword nodeCount) {
    const char* oob = "Mat::operator(): index out of bounds";
    const long long rows = static_cast<long long>(tree.edges.n_rows);
    const long long cols = static_cast<long long>(tree.edges.n_cols);
    auto edgeAt = [&](long long r, long long c) -> int {
        if (r < 0 || r >= rows || c >= cols) outOfRange(oob);
        return tree.edges.at(static_cast<arma::uword>(r), static_cast<arma::uword>(c));
    };
    const long long eR = e + 1;
    const int p = edgeAt(e, 0);
    const int uL = edgeAt(e, 1);
    const int uR = edgeAt(eR, 1);
    if (p != edgeAt(eR, 0)) morvathen::fail("left/right branches must have same parent");
    auto node = [&](int v) -> arma::uword {
        if (v < 0 || static_cast<arma::uword>(v) >= nodeCount) outOfRange(oob);
        return static_cast<arma::uword>(v);
    };
    PairNodes out;
    out.left = node(uL);
    if (e >= static_cast<long long>(nodeCount)) outOfRange(oob);
    out.right = node(uR);
    if (eR >= static_cast<long long>(nodeCount)) outOfRange(oob);
    out.parent = node(p);
    return out;
}

void convolvePairs(const PhyTree& tree, std::vector<NodeCounts>& nodes,
                   const BranchTableSet& branches, long long maxCount, bool releaseChildren,
                   const morvathen::InterruptPoll& interrupt, const ProgressHook& progress,
                   const std::vector<double>& pairWork) {
    const arma::uword nodeCount = nodes.size();
    double total = 0.0;
    for (double w : pairWork) total += w;
    double done = 0.0, reported = 0.0;
    for (long long e = 0; e < tree.nEdges; e += 2) {
        const PairNodes pair = checkedPair(tree, e, nodeCount);
        CountTable left[2], right[2];
        for (int s = 0; s < 2; ++s) {
            left[s] = sideCounts(nodes[pair.left], branches.of(e), s, maxCount, interrupt);
            right[s] = sideCounts(nodes[pair.right], branches.of(e + 1), s, maxCount, interrupt);
        }
        const double below = nodes[pair.left].logScale + nodes[pair.right].logScale;
        NodeCounts parent = joinSides(left, right, below, maxCount, interrupt);
        if (releaseChildren) {
            nodes[pair.left] = NodeCounts();
            nodes[pair.right] = NodeCounts();
        }
        nodes[pair.parent] = std::move(parent);
        if (e % 128 == 0) interrupt();
        if (progress.active() && total > 0.0) {
            done += pairWork[static_cast<std::size_t>(e / 2)];
            if (done - reported >= 0.01 * total) {
                reported = done;
                progress(done / total);
            }
        }
    }
}

void convolvePairsThreaded(const PhyTree& tree, std::vector<NodeCounts>& nodes,
                           const BranchTableSet& branches, long long maxCount, int threads,
                           const morvathen::InterruptPoll& interrupt,
                           const ProgressHook& progress, const std::vector<double>& pairWork) {
    // Clades of about equal predicted work, each a thread's task, and the
    // pairs above them on the calling thread.
    const PairSplit split = splitPairs(tree, pairWork, threads);
    const std::vector<PairNodes>& pairs = split.pairs;
    const std::vector<std::vector<long long>>& cladePairs = split.clades;
    const std::vector<long long>& topPairs = split.top;
    const double total = split.total;
    auto doPair = [&](long long p, const morvathen::InterruptPoll& poll) {
        const long long e = 2 * p;
        const PairNodes& pair = pairs[static_cast<std::size_t>(p)];
        CountTable left[2], right[2];
        for (int s = 0; s < 2; ++s) {
            left[s] = sideCounts(nodes[pair.left], branches.of(e), s, maxCount, poll);
            right[s] = sideCounts(nodes[pair.right], branches.of(e + 1), s, maxCount, poll);
        }
        const double below = nodes[pair.left].logScale + nodes[pair.right].logScale;
        NodeCounts parent = joinSides(left, right, below, maxCount, poll);
        nodes[pair.left] = NodeCounts();
        nodes[pair.right] = NodeCounts();
        nodes[pair.parent] = std::move(parent);
    };
    const std::size_t nClades = cladePairs.size();
    double cladeTotal = 0.0;
    for (double w : split.cladeWork) cladeTotal += w;
    std::vector<double> cladeDoneWork;  // work of the clades in order, for progress
    cladeDoneWork.reserve(nClades);
    double running = 0.0;
    for (double w : split.cladeWork) {
        running += w;
        cladeDoneWork.push_back(running);
    }
    double reported = 0.0;
    morvathen::ItemsDone onDone = nullptr;
    if (progress.active() && total > 0.0) {
        onDone = [&](std::size_t done) {
            if (done == 0) return;
            // At least the `done` smallest clades are finished.
            const double finished =
                cladeTotal - (done < nClades ? cladeDoneWork[nClades - done - 1] : 0.0);
            if (finished - reported >= 0.01 * total) {
                reported = finished;
                progress(finished / total);
            }
        };
    }
    morvathen::parallelFor(
        nClades, threads,
        [&](std::size_t k, const morvathen::InterruptPoll& poll) {
            const std::vector<long long>& list = cladePairs[k];
            for (std::size_t j = 0; j < list.size(); ++j) {
                doPair(list[j], poll);
                if (j % 128 == 0) poll();
            }
        },
        interrupt, onDone);
    double done = cladeTotal;
    for (std::size_t j = 0; j < topPairs.size(); ++j) {
        doPair(topPairs[j], interrupt);
        if (j % 16 == 0) interrupt();
        if (progress.active() && total > 0.0) {
            done += pairWork[static_cast<std::size_t>(topPairs[j])];
            if (done - reported >= 0.01 * total) {
                reported = done;
                progress(done / total);
            }
        }
    }
}

std::vector<double> rootLogProbabilities(const NodeCounts& root, double rootProb0,
                                         long long maxCount, double shift) {
    std::vector<double> out(static_cast<std::size_t>(maxCount + 1));
    const double shift0 = std::log(rootProb0) + root.logScale - shift;
    const double shift1 = std::log(1 - rootProb0) + root.logScale - shift;
    for (long long k = 0; k <= maxCount; ++k) {
        out[static_cast<std::size_t>(k)] = logspaceAdd(std::log(root.state[0].at(k)) + shift0,
                                                       std::log(root.state[1].at(k)) + shift1);
    }
    return out;
}

CountDistribution countDistribution(const PhyTree& tree, const arma::Mat<double>& tipWeights,
                                    const CountRequest& request,
                                    const morvathen::InterruptPoll& interrupt,
                                    const ProgressHook& progress, int threads) {
    checkRequest(tree, tipWeights, request);
    const bool prior = request.mode == CountMode::Prior;
    const arma::uword nTips = static_cast<arma::uword>(tree.nTips);
    const arma::uword nodeCount = phyTreeNodeCount(tree);
    const double a = request.rate0to1, b = request.rate1to0;
    arma::Mat<double> logWeights(nTips, 2);
    for (arma::uword i = 0; i < nTips; ++i) {
        for (arma::uword s = 0; s < 2; ++s) {
            logWeights.at(i, s) = prior ? 0.0 : std::log(tipWeights.at(i, s));
        }
    }
    auto counted = [&](long long e) {
        return request.counted.empty() || request.counted[static_cast<std::size_t>(e)];
    };

    CountDistribution out;
    std::vector<double> logf;
    // Threads over branches and subtrees pay only on large trees.
    const bool split = threads > 1 && tree.nEdges >= 2 * kSplitPairs;
    // For the passes of equal work per pair (the generating function, the
    // moments).
    PairSplit even;
    if (split) {
        even = splitPairs(tree, std::vector<double>(static_cast<std::size_t>(tree.nEdges / 2), 1.0),
                          threads);
    }
    const PairSplit* evenSplit = split ? &even : nullptr;
    out.logNormaliser = logTreeGenerating(tree, logWeights, request, 0.0, logf, evenSplit,
                                          interrupt);
    if (!(out.logNormaliser > -kInf)) {
        morvathen::fail("the tip data have probability 0 under these rates and root weights");
    }
    const bool choose = request.maxCount < 0;
    const double memory = machineMemory();
    if (!choose && memory > 0 && 8.0 * (static_cast<double>(request.maxCount) + 1.0) > memory / 4) {
        morvathen::fail("maxCount is too large: the probabilities of counts 0..maxCount would "
                        "need %s, more than a quarter of the %s of memory of this machine",
                        gigabytes(8.0 * (static_cast<double>(request.maxCount) + 1.0)),
                        gigabytes(memory));
    }

    // Branch tables: in full when maxCount is to be chosen (their moments
    // give the count's), else only as far as maxCount reaches.
    std::vector<long long> rows(static_cast<std::size_t>(tree.nEdges), 1);
    double branchBytes = 0.0;
    for (long long e = 0; e < tree.nEdges; ++e) {
        if (!counted(e)) continue;
        long long r = branchTransitionRows(tree.branchLengths.at(e), a, b);
        if (!choose && (r < 0 || r > 2 * request.maxCount + 4)) r = 2 * request.maxCount + 4;
        if (r < 0) branchBytes = kInf;
        rows[static_cast<std::size_t>(e)] = r;
        branchBytes += 16.0 * static_cast<double>(r);
    }
    if (branchBytes == kInf || (memory > 0 && branchBytes > memory / 4)) {
        morvathen::fail("the rates and branch lengths allow so many changes that the branches' "
                        "count tables would need %s: give a smaller maxCount to compute the counts "
                        "up to it",
                        branchBytes == kInf ? std::string("more memory than any machine has")
                                            : gigabytes(branchBytes));
    }
    BranchTableSet branches;
    branches.slot.assign(static_cast<std::size_t>(tree.nEdges), -1);
    const long long cap = choose ? -1 : request.maxCount;
    // The slot of every row first (a row of the same length and flag as the
    // one before shares its table), then the tables, each into its own slot:
    // on threads for a large tree, the same tables whatever the number.
    std::vector<long long> firstRow;
    for (long long e = 0; e < tree.nEdges; ++e) {
        const double t = tree.branchLengths.at(e);
        if (e > 0 && t == tree.branchLengths.at(e - 1) && counted(e) == counted(e - 1)) {
            branches.slot[e] = branches.slot[e - 1];
            continue;
        }
        branches.slot[e] = static_cast<int>(firstRow.size());
        firstRow.push_back(e);
    }
    branches.tables.resize(firstRow.size());
    auto makeTable = [&](std::size_t j, std::vector<double>& workspace,
                         const morvathen::InterruptPoll& poll) {
        const long long e = firstRow[j];
        const double t = tree.branchLengths.at(e);
        branches.tables[j] = counted(e) ? countedBranchCounts(t, a, b, request.countZeroToOne,
                                                              rows[e], cap, workspace)
                                        : uncountedBranchCounts(t, a, b);
        for (int s = 0; s < 2; ++s) {
            for (int c = 0; c < 2; ++c) {
                for (double v : branches.tables[j].to[s][c].p) {
                    if (std::isnan(v)) {
                        morvathen::fail("the count probabilities of branch %d (length %g) cannot "
                                        "be computed at rates %g and %g: the expected number of "
                                        "changes on it is too large",
                                        e + 1, t, a, b);
                    }
                }
            }
        }
        if (e % 256 == 0) poll();
    };
    if (split) {
        // Blocks of consecutive tables, one workspace per block.
        const std::size_t block = 64;
        const std::size_t nBlocks = (firstRow.size() + block - 1) / block;
        morvathen::parallelFor(
            nBlocks, threads,
            [&](std::size_t k, const morvathen::InterruptPoll& poll) {
                std::vector<double> workspace;
                const std::size_t end = std::min(firstRow.size(), (k + 1) * block);
                for (std::size_t j = k * block; j < end; ++j) makeTable(j, workspace, poll);
            },
            interrupt);
    } else {
        std::vector<double> workspace;
        for (std::size_t j = 0; j < firstRow.size(); ++j) makeTable(j, workspace, interrupt);
    }

    long long maxCount = request.maxCount;
    out.mean = out.variance = kNaN;
    if (choose) {
        countMoments(tree, logWeights, branches, request.rootProb0, out.mean, out.variance,
                     evenSplit, interrupt);
        const double n = std::ceil(chernoffCount(tree, logWeights, request, out.logNormaliser,
                                                 out.mean, out.variance, interrupt, evenSplit));
        // The node tables held at once belong to disjoint subtrees (a
        // pair's children are released when their parent is made), and a
        // table is no longer than one plus its subtree's branch-table rows
        // (capped at n + 1): together at most their sum plus one per node,
        // besides each thread's parent in the making and its four sides.
        // The smaller of that and the live tables at full length.
        double subtreeRows = 0.0;
        for (long long r : rows) subtreeRows += std::fmin(static_cast<double>(r), n + 1.0);
        const double perThread = 16.0 * 5.0 * (n + 1.0);
        const double disjoint = 16.0 * (subtreeRows + static_cast<double>(nodeCount)) +
                                perThread * std::max(1, split ? threads : 1);
        const double fullLength = 16.0 * (static_cast<double>(peakLiveTables(tree)) + 4.0) * (n + 1.0);
        const double bytes = std::fmin(disjoint, fullLength) + 8.0 * (n + 1.0);
        if (!(n < 2147483646.0) || (memory > 0 && bytes > memory / 2)) {
            morvathen::fail("the count reaches beyond %.0f (mean %.4g, sd %.4g): its tables would "
                            "need %s, more than half of the %s of memory of this machine; give "
                            "maxCount to compute the counts up to it",
                            n, out.mean, std::sqrt(out.variance), gigabytes(bytes),
                            gigabytes(memory));
        }
        maxCount = static_cast<long long>(n);
        out.chosen = true;
        for (BranchCounts& branch : branches.tables) capBranchCounts(branch, maxCount);
    }
    out.maxCount = maxCount;
    if (request.chooseOnly) return out;

    // The predicted work of each pair, for the progress report: a table's
    // length grows with the changes expected below it (bounded through the
    // faster rate) and stops at maxCount + 1.
    std::vector<double> pairWork;
    if (progress.active() || split) {
        const double fast = std::fmax(a, b);
        std::vector<double> below(nodeCount, 0.0);
        auto length = [&](double lambda) {
            return std::min(static_cast<double>(maxCount) + 1.0, 40.0 + lambda + 10.0 * std::sqrt(lambda));
        };
        for (long long e = 0; e < tree.nEdges; e += 2) {
            const arma::uword p = static_cast<arma::uword>(tree.edges.at(e, 0));
            double work = 0.0, lambda = 0.0;
            for (long long k = e; k <= e + 1; ++k) {
                const arma::uword u = static_cast<arma::uword>(tree.edges.at(k, 1));
                const double lb = counted(k) ? 0.5 * fast * tree.branchLengths.at(k) : 0.0;
                work += length(below[u]) * length(lb);
                lambda += below[u] + lb;
            }
            below[p] = lambda;
            work += length(lambda) * length(lambda);
            pairWork.push_back(work);
        }
    }

    std::vector<NodeCounts> nodes(nodeCount);
    for (arma::uword i = 0; i < nTips; ++i) {
        nodes[i] = prior ? tipCounts(1.0, 1.0) : tipCounts(tipWeights.at(i, 0), tipWeights.at(i, 1));
    }
    if (split) {
        convolvePairsThreaded(tree, nodes, branches, maxCount, threads, interrupt, progress,
                              pairWork);
    } else {
        convolvePairs(tree, nodes, branches, maxCount, true, interrupt, progress, pairWork);
    }
    const double shift = request.mode == CountMode::Posterior ? out.logNormaliser : 0.0;
    out.logProb = rootLogProbabilities(nodes[nTips], request.rootProb0, maxCount, shift);
    if (progress.active()) progress(1.0);
    return out;
}

}  // namespace counts
