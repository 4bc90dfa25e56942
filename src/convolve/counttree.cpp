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
// Branch tables predicted above this size (bytes) are made pair by pair as
// the convolution needs them.
const double kOnDemandBytes = 256e6;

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

// A value with its first and second derivatives in theta, for the tilted
// pass below: the chain rule carried through the closed form of a branch.
struct Jet {
    double v = 0.0, d1 = 0.0, d2 = 0.0;
};
inline Jet jconst(double v) { return Jet{v, 0.0, 0.0}; }
inline Jet operator+(Jet x, Jet y) { return Jet{x.v + y.v, x.d1 + y.d1, x.d2 + y.d2}; }
inline Jet operator*(Jet x, Jet y) {
    return Jet{x.v * y.v, x.d1 * y.v + x.v * y.d1, x.d2 * y.v + 2.0 * x.d1 * y.d1 + x.v * y.d2};
}
inline Jet operator*(double c, Jet x) { return Jet{c * x.v, c * x.d1, c * x.d2}; }
// f(x) for f with f(x.v) = f0, f'(x.v) = f1, f''(x.v) = f2.
inline Jet chain(Jet x, double f0, double f1, double f2) {
    return Jet{f0, f1 * x.d1, f2 * x.d1 * x.d1 + f1 * x.d2};
}
inline Jet operator/(Jet x, Jet y) {
    const double inv = 1.0 / y.v;
    return x * chain(y, inv, -inv * inv, 2.0 * inv * inv * inv);
}
inline Jet jexp(Jet x) {
    const double e = std::exp(x.v);
    return chain(x, e, e, e);
}
inline Jet jexpm1(Jet x) {
    const double e = std::exp(x.v);
    return chain(x, std::expm1(x.v), e, e);
}
// log of a positive jet as (log value, first and second derivatives of the log).
inline Jet jlog(Jet x) {
    const double r1 = x.d1 / x.v;
    return Jet{std::log(x.v), r1, x.d2 / x.v - r1 * r1};
}

// log G_sc(e^theta) of one branch (logBranchGenerating) with its first two
// derivatives in theta: the mean and the variance of the branch's counted
// transitions under the tilted law, given its end states.  `counted01`: theta
// marks the 0-to-1 transitions, else the 1-to-0 ones.  An entry of probability
// 0 (a rate 0) has value -Inf and derivatives 0.
void logBranchGeneratingJet(double a, double b, double t, double theta, bool counted01,
                            Jet out[2][2]) {
    const double s = a + b;
    if (!(s > 0.0)) {
        out[0][0] = out[1][1] = jconst(0.0);
        out[0][1] = out[1][0] = jconst(-kInf);
        return;
    }
    const Jet th{theta, 1.0, 0.0};
    const double p = 0.5 * s;
    const double d = 0.5 * (a - b);
    const Jet r = (std::sqrt(a) * std::sqrt(b)) * jexp(0.5 * th);
    // D = hypot(d, r) (d constant), formed without squaring large values.
    Jet D;
    D.v = std::hypot(d, r.v);
    D.d1 = (r.v / D.v) * r.d1;
    D.d2 = (r.d1 * r.d1 + r.v * r.d2 - D.d1 * D.d1) / D.v;
    const double ab = a * b;
    const Jet l = std::isfinite(ab) ? ab * (jexpm1(th) / (D + jconst(p)))
                                    : (jconst(a) / (D + jconst(p))) * (b * jexpm1(th));
    Jet w, wc;
    if (d >= 0.0) {
        w = (D + jconst(d)) / (2.0 * D);
        wc = (r / (D + jconst(d))) * (r / (2.0 * D));
    } else {
        wc = (D + jconst(-d)) / (2.0 * D);
        w = (r / (D + jconst(-d))) * (r / (2.0 * D));
    }
    const Jet x = (2.0 * t) * D;
    const Jet e = jexp(-1.0 * x);
    // h(x) = (1 - e^-x) / x, with h' = (e^-x (1 + x) - 1) / x^2 and h'' from
    // its series near 0.
    Jet h;
    if (x.v > 1e-3) {
        const double xv = x.v, ev = e.v;
        const double h0 = -std::expm1(-xv) / xv;
        const double h1 = (ev * (1.0 + xv) - 1.0) / (xv * xv);
        const double h2 = (2.0 - ev * (xv * xv + 2.0 * xv + 2.0)) / (xv * xv * xv);
        h = chain(x, h0, h1, h2);
    } else {
        const double xv = x.v;
        h = chain(x, 1.0 - xv / 2.0 + xv * xv / 6.0 - xv * xv * xv / 24.0,
                  -0.5 + xv / 3.0 - xv * xv / 8.0, 1.0 / 3.0 - xv / 4.0);
    }
    const Jet lt = t * l;
    out[0][0] = lt + jlog(wc + w * e);
    out[1][1] = lt + jlog(w + wc * e);
    const Jet logOff = lt + jconst(std::log(t)) + jlog(h);
    out[0][1] = logOff + jconst(std::log(a));
    out[1][0] = logOff + jconst(std::log(b));
    // z01 = e^theta multiplies the 0-to-1 entry, z10 the 1-to-0 one.
    Jet& marked = counted01 ? out[0][1] : out[1][0];
    marked.v += theta;
    marked.d1 += 1.0;
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            if (out[i][j].v == -kInf) out[i][j] = jconst(-kInf);
        }
    }
}

// The cumulant generating function of the count given the tip data at one
// theta, with its first two derivatives: K(theta) = log F(e^theta) - log F(1)
// and K', K'' (the mean and the variance of the count under the law tilted by
// e^{theta count}), by pruning the tilted means and variances as the moments
// pass does.
struct TiltedCumulants {
    double K = 0.0, mean = 0.0, variance = 0.0;
};

TiltedCumulants tiltedCumulants(const PhyTree& tree, const arma::Mat<double>& logWeights,
                                const CountRequest& req, double theta, double logF1,
                                const PairSplit* split,
                                const morvathen::InterruptPoll& poll) {
    const arma::uword nTips = static_cast<arma::uword>(tree.nTips);
    const arma::uword nodes = phyTreeNodeCount(tree);
    std::vector<double> logf(2 * nodes, -kInf), mu(2 * nodes, 0.0), var(2 * nodes, 0.0);
    for (arma::uword i = 0; i < nTips; ++i) {
        logf[2 * i] = logWeights.at(i, 0);
        logf[2 * i + 1] = logWeights.at(i, 1);
    }
    const double a = req.rate0to1, b = req.rate1to0;
    // Mixture of two components (log weight, mean, variance).
    auto mix = [](const double lw[2], const double m[2], const double v[2], double& logTotal,
                  double& meanOut, double& varOut) {
        logTotal = logAdd(lw[0], lw[1]);
        meanOut = 0.0;
        double second = 0.0;
        if (logTotal == -kInf) {
            varOut = 0.0;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (lw[i] == -kInf) continue;
            const double w = std::exp(lw[i] - logTotal);
            meanOut += w * m[i];
            second += w * (v[i] + m[i] * m[i]);
        }
        varOut = std::max(0.0, second - meanOut * meanOut);
    };
    auto fill = [&](long long pair) {
        const long long e = 2 * pair;
        const arma::uword parent = static_cast<arma::uword>(tree.edges.at(e, 0));
        double lp[2] = {0.0, 0.0}, mp[2] = {0.0, 0.0}, vp[2] = {0.0, 0.0};
        for (long long k = e; k <= e + 1; ++k) {
            const bool counted = req.counted.empty() || req.counted[static_cast<std::size_t>(k)];
            Jet g[2][2];
            if (counted) {
                logBranchGeneratingJet(a, b, tree.branchLengths.at(k), theta, req.countZeroToOne,
                                       g);
            } else {
                double g0[2][2];
                logBranchGenerating(a, b, tree.branchLengths.at(k), 0.0, 0.0, g0);
                for (int s = 0; s < 2; ++s) {
                    for (int c = 0; c < 2; ++c) g[s][c] = jconst(g0[s][c]);
                }
            }
            const arma::uword child = static_cast<arma::uword>(tree.edges.at(k, 1));
            for (int s = 0; s < 2; ++s) {
                double lw[2], m[2], v[2];
                for (int c = 0; c < 2; ++c) {
                    lw[c] = g[s][c].v + logf[2 * child + c];
                    m[c] = g[s][c].d1 + mu[2 * child + c];
                    v[c] = std::max(0.0, g[s][c].d2) + var[2 * child + c];
                }
                double lt, mt, vt;
                mix(lw, m, v, lt, mt, vt);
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
        for (long long p = 0; p < tree.nEdges / 2; ++p) {
            fill(p);
            if (p % 4096 == 0) poll();
        }
    }
    const arma::uword root = nTips;
    const double lw[2] = {std::log(req.rootProb0) + logf[2 * root],
                          std::log(1.0 - req.rootProb0) + logf[2 * root + 1]};
    TiltedCumulants out;
    double lt;
    mix(lw, &mu[2 * root], &var[2 * root], lt, out.mean, out.variance);
    out.K = lt - logF1;
    return out;
}

// The smallest N (as a real number) that the Chernoff bound at theta > 0
// allows: P(count >= N) <= e^{K(theta) - theta N} <= tailTarget for
// N = (K(theta) - log tailTarget) / theta.  Minimised over theta in the
// bracket [theta0 / 30, 30 theta0] (kept within [1e-7, 50]), theta0 =
// sqrt(2c / variance) the optimum of a Gaussian count: g(theta) = (K + c) /
// theta has g' = (theta K' - K - c) / theta^2, and h = theta K' - K - c grows
// (h' = theta K'' >= 0), so its root is the minimum.  Newton's method on h
// (each pass gives K, K' and K'' at once) safeguarded by bisection of the
// bracket in log theta: a few passes.  Every theta gives a valid bound; the
// smallest one met is returned, with the theta that gave it.
double chernoffCount(const PhyTree& tree, const arma::Mat<double>& logWeights,
                     const CountRequest& req, double logF1, double mean, double variance,
                     const morvathen::InterruptPoll& interrupt, const PairSplit* split,
                     double& thetaOut) {
    const double c = -std::log(req.tailTarget);
    const double theta0 = variance > 0.0 ? std::sqrt(2.0 * c / variance) : 50.0;
    const double lo0 = std::min(std::max(theta0 / 30.0, 1e-7), 1.0);
    const double hi0 = std::min(std::max(theta0 * 30.0, 1.0), 50.0);
    double lo = lo0, hi = hi0;
    bool triedLo = false, triedHi = false;
    double best = kInf;
    thetaOut = kNaN;
    double theta = std::min(std::max(theta0, lo0), hi0);
    for (int iter = 0; iter < 40; ++iter) {
        const TiltedCumulants k = tiltedCumulants(tree, logWeights, req, theta, logF1, split,
                                                  interrupt);
        interrupt();
        const double g = (k.K + c) / theta;
        triedLo = triedLo || theta == lo0;
        triedHi = triedHi || theta == hi0;
        if (g < best) {
            best = g;
            thetaOut = theta;
        }
        const double h = theta * k.mean - k.K - c;
        const double slope = theta * k.variance;
        if (h > 0.0) {
            hi = theta;
        } else {
            lo = theta;
        }
        // At a bracket end with the minimum beyond it: the end is the minimum.
        if ((h <= 0.0 && theta >= hi0) || (h >= 0.0 && theta <= lo0)) break;
        // The gap to the minimum, from the curvature there (g'' = K'' / theta).
        const double gap = slope > 0.0 ? h * h / (2.0 * theta * theta * slope) : kInf;
        if (gap < 1e-9 * std::max(1.0, g) || hi / lo < 1.0 + 1e-12) break;
        double next = slope > 0.0 ? theta - h / slope : kNaN;
        if (!(next > lo && next < hi)) {
            // Outside the bracket: its end when that was not tried yet, else
            // the middle in log theta.
            if (h < 0.0 && hi == hi0 && !triedHi && next >= hi) {
                next = hi0;
            } else if (h > 0.0 && lo == lo0 && !triedLo && next <= lo) {
                next = lo0;
            } else {
                next = std::sqrt(lo * hi);
            }
        }
        if (next == theta) break;
        theta = next;
    }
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

const BranchCounts& BranchTableSet::get(long long e, BranchCounts& made) const {
    if (!make) return of(e);
    made = make(e);
    return made;
}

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
        BranchCounts madeLeft, madeRight;
        const BranchCounts& branchLeft = branches.get(e, madeLeft);
        const BranchCounts& branchRight = branches.get(e + 1, madeRight);
        for (int s = 0; s < 2; ++s) {
            left[s] = sideCounts(nodes[pair.left], branchLeft, s, maxCount, interrupt);
            right[s] = sideCounts(nodes[pair.right], branchRight, s, maxCount, interrupt);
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
        BranchCounts madeLeft, madeRight;
        const BranchCounts& branchLeft = branches.get(e, madeLeft);
        const BranchCounts& branchRight = branches.get(e + 1, madeRight);
        for (int s = 0; s < 2; ++s) {
            left[s] = sideCounts(nodes[pair.left], branchLeft, s, maxCount, poll);
            right[s] = sideCounts(nodes[pair.right], branchRight, s, maxCount, poll);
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
    // maxCount from the Chernoff bound, given the mean and the variance of
    // the count (out.mean, out.variance), with the memory its tables need
    // checked.
    out.mean = out.variance = out.theta = kNaN;
    auto chooseMaxCount = [&]() -> long long {
        const double n = std::ceil(chernoffCount(tree, logWeights, request, out.logNormaliser,
                                                 out.mean, out.variance, interrupt, evenSplit,
                                                 out.theta));
        // The node tables held at once belong to disjoint subtrees (a
        // pair's children are released when their parent is made), and a
        // table is no longer than one plus its subtree's branch-table rows
        // (capped at n + 1): together at most their sum plus one per node,
        // besides each thread's parent in the making and its four sides.
        // The smaller of that and the live tables at full length.
        double subtreeRows = 0.0;
        for (long long r : rows) {
            subtreeRows += r < 0 ? n + 1.0 : std::fmin(static_cast<double>(r), n + 1.0);
        }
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
        out.chosen = true;
        return static_cast<long long>(n);
    };
    if (choose && request.chooseOnly) {
        // Only maxCount: the mean and the variance of the count from the
        // closed form (the tilted pass at theta = 0), without branch tables.
        const TiltedCumulants k0 = tiltedCumulants(tree, logWeights, request, 0.0,
                                                   out.logNormaliser, evenSplit, interrupt);
        out.mean = k0.mean;
        out.variance = k0.variance;
        out.maxCount = chooseMaxCount();
        return out;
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
    // The tables of row e, checked.
    auto makeRow = [&](long long e, std::vector<double>& workspace) {
        const double t = tree.branchLengths.at(e);
        BranchCounts table = counted(e) ? countedBranchCounts(t, a, b, request.countZeroToOne,
                                                              rows[e], cap, workspace)
                                        : uncountedBranchCounts(t, a, b);
        for (int s = 0; s < 2; ++s) {
            for (int c = 0; c < 2; ++c) {
                for (double v : table.to[s][c].p) {
                    if (std::isnan(v)) {
                        morvathen::fail("the count probabilities of branch %d (length %g) cannot "
                                        "be computed at rates %g and %g: the expected number of "
                                        "changes on it is too large",
                                        e + 1, t, a, b);
                    }
                }
            }
        }
        return table;
    };
    auto makeTable = [&](std::size_t j, std::vector<double>& workspace,
                         const morvathen::InterruptPoll& poll) {
        const long long e = firstRow[j];
        branches.tables[j] = makeRow(e, workspace);
        if (e % 256 == 0) poll();
    };
    // With maxCount given and branch tables too large to hold all at once
    // (a tree of a million tips), each pair makes its two branches' tables
    // when it is convolved and drops them after: the same tables, never all
    // alive together.
    const bool onDemand = !choose && branchBytes > kOnDemandBytes;
    if (onDemand) {
        branches.tables.clear();
        branches.make = [&](long long e) {
            std::vector<double> workspace;
            return makeRow(e, workspace);
        };
    } else if (split) {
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
    if (choose) {
        countMoments(tree, logWeights, branches, request.rootProb0, out.mean, out.variance,
                     evenSplit, interrupt);
        maxCount = chooseMaxCount();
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

double countTailBound(const PhyTree& tree, const arma::Mat<double>& tipWeights,
                      const CountRequest& request, double theta,
                      const morvathen::InterruptPoll& interrupt) {
    checkRequest(tree, tipWeights, request);
    if (!(theta > 0.0) || !std::isfinite(theta)) {
        morvathen::fail("theta must be finite and > 0, not %g", theta);
    }
    const bool prior = request.mode == CountMode::Prior;
    const arma::uword nTips = static_cast<arma::uword>(tree.nTips);
    arma::Mat<double> logWeights(nTips, 2);
    for (arma::uword i = 0; i < nTips; ++i) {
        for (arma::uword s = 0; s < 2; ++s) {
            logWeights.at(i, s) = prior ? 0.0 : std::log(tipWeights.at(i, s));
        }
    }
    std::vector<double> logf;
    const double logF1 = logTreeGenerating(tree, logWeights, request, 0.0, logf, nullptr,
                                           interrupt);
    if (!(logF1 > -kInf)) {
        morvathen::fail("the tip data have probability 0 under these rates and root weights");
    }
    interrupt();
    const double K = logTreeGenerating(tree, logWeights, request, theta, logf, nullptr,
                                       interrupt) - logF1;
    return (K - std::log(request.tailTarget)) / theta;
}

}  // namespace counts
