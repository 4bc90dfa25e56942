#include "twostate/fittrees.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "special/parallel.h"
#include "twostate/hessian.h"

using morvathen::fail;

namespace {

const double kHuge = 1e300;        // the objective where the likelihood is 0
const double kGradientTol = 1e-9;  // stop: |gradient| in the log rates below this (relative)
const double kLooseTol = 1e-5;     // a search that can no longer move counts as converged below this
const double kMaxStep = 2.0;       // the largest step in a log rate
const double kMaxStepNonConcave = 0.5;  // the same where the objective is not convex
const double kEpsilon = std::numeric_limits<double>::epsilon();
const double kLineTol = 1e-4;      // the search along equal rates, only a start for two rates
const double kLineStep = 0.05;     // ... which also stops at a Newton step below this

// The rates at the parameters theta of `model`.
void ratesAt(FitModel const& model, const double* theta, double rates[2]) {
    for (int r = 0; r < 2; ++r) {
        rates[r] = model.paramOf[r] == 0 ? model.base[r]
                                         : model.base[r] + std::exp(theta[model.paramOf[r] - 1]);
    }
}

// The first rate of parameter j (0-based), whose logarithm is theta[j].
int firstRateOf(FitModel const& model, int j) { return model.paramOf[0] == j + 1 ? 0 : 1; }

// The curvature pass of one fit: its node table, reused, and its last
// result, which a second request at the same rates (the end of one search
// and the start of the next, the estimates and the last step) takes again
// without a pass.
struct CurvaturePasses {
    TreeArrays const& tree;
    TipData const& tips;
    RootChoice const& root;
    int* evaluations;
    std::vector<double> work;
    // The last two passes (a rejected trial step does not push out the
    // point the search stays at).
    int have = 0, newest = 0;
    double rates[2][2] = {{0.0, 0.0}, {0.0, 0.0}};
    LogLikCurvature last[2];

    LogLikCurvature const& at(const double r[2]) {
        for (int i = 0; i < have; ++i) {
            if (r[0] == rates[i][0] && r[1] == rates[i][1]) return last[i];
        }
        ++*evaluations;
        newest = have < 2 ? have++ : 1 - newest;
        last[newest] = twoStateLogLikHessian(tree, tips, r[0], r[1], root, work);
        rates[newest][0] = r[0];
        rates[newest][1] = r[1];
        return last[newest];
    }
};

struct Objective {
    TreeArrays const& tree;
    TipData const& tips;
    RootChoice const& root;
    FitModel model;
    double lo, hi;
    int* evaluations;
    CurvaturePasses* passes;

    // The negative log-likelihood at theta held in [lo, hi], its gradient in
    // theta and, when `hess` is given, its Hessian (k x k, row-major), from
    // the exact pass of hessian.h.  Components outside the bounds get a
    // gradient of 0 (and no curvature); all are 0 where the likelihood or its
    // derivatives are not finite.
    double operator()(const double* theta, double* grad, double* hess = nullptr) const {
        double inside[2] = {0.0, 0.0}, rates[2];
        for (int j = 0; j < model.k; ++j) inside[j] = std::min(std::max(theta[j], lo), hi);
        ratesAt(model, inside, rates);
        if (grad == nullptr) {
            // The value alone, from the plain pass.
            ++*evaluations;
            const LogLikValue v = twoStateLogLikTree(tree, tips, rates[0], rates[1], root, false);
            return std::isfinite(v.logLik) ? -v.logLik : kHuge;
        }
        LogLikCurvature const& v = passes->at(rates);
        bool finite = std::isfinite(v.logLik);
        double gr[2], hr[2][2];
        toLogRates(v, rates[0], rates[1], gr, hr);
        double g[2] = {0.0, 0.0}, h[2][2] = {{0.0, 0.0}, {0.0, 0.0}};
        for (int r = 0; r < 2; ++r) {
            if (model.paramOf[r] == 0) continue;
            g[model.paramOf[r] - 1] += gr[r];
            for (int q = 0; q < 2; ++q) {
                if (model.paramOf[q] != 0) h[model.paramOf[r] - 1][model.paramOf[q] - 1] += hr[r][q];
            }
        }
        for (int j = 0; j < model.k; ++j) {
            if (theta[j] != inside[j]) g[j] = 0.0;
            if (!std::isfinite(g[j])) finite = false;
            for (int i = 0; i < model.k; ++i) {
                if (!std::isfinite(h[j][i])) finite = false;
            }
        }
        for (int j = 0; j < model.k; ++j) {
            grad[j] = finite ? -g[j] : 0.0;
            if (hess) {
                for (int i = 0; i < model.k; ++i) {
                    const bool out = theta[j] != inside[j] || theta[i] != inside[i];
                    hess[model.k * j + i] = finite && !out ? -h[j][i] : 0.0;
                }
            }
        }
        return std::isfinite(v.logLik) ? -v.logLik : kHuge;
    }
};

struct SearchResult {
    double theta[2] = {0.0, 0.0};
    double value = 0.0;
    double gradientMax = 0.0;
    int convergence = 0;
    int iterations = 0;
    bool useless = false;  // stopped by SearchStop::uselessAbove
};

// Newton's method on the parameters (see fittrees.h).
// When a search stops: the gradient tolerance (relative, as kGradientTol),
// and an objective above which its result is of no use to the caller.  A
// search whose Newton step, on a convex stretch of the objective and not
// shortened, predicts a gain that even a thousand times over would not bring
// it below `uselessAbove` stops there: near a maximum the gain of the
// remaining steps is that prediction and falls quadratically (the caller
// keeps the result only below `uselessAbove`, so its choice is the same).
// A search that only gives a start may also stop where its Newton step, on
// a convex stretch and not shortened, is below `step` in every log rate.
struct SearchStop {
    double tol = kGradientTol;
    double uselessAbove = std::numeric_limits<double>::infinity();
    double step = 0.0;
};

SearchResult search(Objective const& f, const double* theta0, int maxit,
                    morvathen::InterruptPoll const& poll, SearchStop const& stop = SearchStop()) {
    const int k = f.model.k;
    SearchResult out;
    if (k == 0) {
        double g[2];
        out.value = f(out.theta, g);
        return out;
    }
    double theta[2], g[2], hk[4];
    for (int j = 0; j < k; ++j) theta[j] = std::min(std::max(theta0[j], f.lo), f.hi);
    double value = f(theta, g, hk);
    // The search's point becomes `trial`, with its gradient, curvature and value.
    const auto moveTo = [&](const double* trial, const double* gt, const double* ht, double vt) {
        for (int j = 0; j < k; ++j) {
            theta[j] = trial[j];
            g[j] = gt[j];
        }
        for (int j = 0; j < k * k; ++j) hk[j] = ht[j];
        value = vt;
    };
    out.convergence = 1;
    int iter = 0;
    for (; iter < maxit; ++iter) {
        poll();
        // Parameters held on a bound, and the free ones.
        int freeIdx[2], nFree = 0;
        double gmax = 0.0;
        for (int j = 0; j < k; ++j) {
            const bool held = (theta[j] <= f.lo && g[j] > 0.0) || (theta[j] >= f.hi && g[j] < 0.0);
            if (!held) {
                freeIdx[nFree++] = j;
                gmax = std::max(gmax, std::fabs(g[j]));
            }
        }
        out.gradientMax = gmax;
        const double scale = std::max(1.0, std::fabs(value));
        if (nFree == 0 || gmax <= stop.tol * scale) {
            out.convergence = 0;
            break;
        }
        // The Hessian over the free parameters.
        double h[2][2] = {{0.0, 0.0}, {0.0, 0.0}};
        for (int a = 0; a < nFree; ++a) {
            for (int b = 0; b < nFree; ++b) h[a][b] = hk[k * freeIdx[a] + freeIdx[b]];
        }
        // Direction: -H^-1 g with H's eigenvalues reflected and bounded below.
        double d[2] = {0.0, 0.0};
        double gf[2] = {g[freeIdx[0]], nFree > 1 ? g[freeIdx[1]] : 0.0};
        bool finiteH = true, convex = true;
        for (int a = 0; a < nFree; ++a)
            for (int b = 0; b < nFree; ++b) finiteH = finiteH && std::isfinite(h[a][b]);
        if (!finiteH) {
            convex = false;
            for (int a = 0; a < nFree; ++a) d[a] = -gf[a];
        } else if (nFree == 1) {
            const double c = std::max(std::fabs(h[0][0]), 1e-8);
            convex = h[0][0] > 1e-8;
            d[0] = -gf[0] / c;
        } else {
            const double p = h[0][0], q = 0.5 * (h[0][1] + h[1][0]), s = h[1][1];
            // Eigen-decomposition of [[p, q], [q, s]].
            const double mean = 0.5 * (p + s), half = 0.5 * (p - s);
            const double radius = std::hypot(half, q);
            double l1 = mean + radius, l2 = mean - radius;
            double v1[2];
            if (radius == 0.0) {
                v1[0] = 1.0;
                v1[1] = 0.0;
            } else if (half >= 0.0) {
                v1[0] = half + radius;
                v1[1] = q;
            } else {
                v1[0] = q;
                v1[1] = radius - half;
            }
            const double n1 = std::hypot(v1[0], v1[1]);
            v1[0] /= n1;
            v1[1] /= n1;
            const double v2[2] = {-v1[1], v1[0]};
            const double floor = 1e-8 * std::max(1.0, std::max(std::fabs(l1), std::fabs(l2)));
            convex = l1 > floor && l2 > floor;
            l1 = std::max(std::fabs(l1), floor);
            l2 = std::max(std::fabs(l2), floor);
            const double c1 = (v1[0] * gf[0] + v1[1] * gf[1]) / l1;
            const double c2 = (v2[0] * gf[0] + v2[1] * gf[1]) / l2;
            d[0] = -(c1 * v1[0] + c2 * v2[0]);
            d[1] = -(c1 * v1[1] + c2 * v2[1]);
        }
        double dmax = 0.0;
        for (int a = 0; a < nFree; ++a) dmax = std::max(dmax, std::fabs(d[a]));
        if (convex && dmax <= stop.step) {
            out.convergence = 0;
            break;
        }
        if (convex && dmax <= kMaxStep) {
            double gain = 0.0;  // the predicted decrease, g' H^-1 g / 2
            for (int a = 0; a < nFree; ++a) gain -= 0.5 * gf[a] * d[a];
            if (value - 1000.0 * gain > stop.uselessAbove) {
                out.useless = true;
                break;
            }
        }
        // Where the objective is not convex the reflected step is only a
        // direction of descent: short steps keep the search from running
        // down a flat slope towards a boundary past an inner maximum.
        const double maxStep = convex ? kMaxStep : kMaxStepNonConcave;
        if (dmax > maxStep) {
            for (int a = 0; a < nFree; ++a) d[a] *= maxStep / dmax;
        }
        // A rate on its way to 0.  Near 0 the log-likelihood is l0 + r l_r
        // + r^2 l_rr / 2 in the rate r, so in theta = log r the objective's
        // gradient is G = -r l_r and its curvature G - r^2 l_rr: Newton's
        // step is then about -1, one e-fold per pass, for as many passes as
        // it takes to reach the bound.  With G > 0 (the likelihood rising
        // towards 0) and |curvature / G - 1| = |r l_rr / l_r| below 2%, the
        // slope l_r + (x - r) l_rr keeps the sign of l_r on all of [0, r]:
        // the likelihood rises all the way to 0, and the search goes to the
        // lower bound at once (when that lowers the objective and the
        // gradient there still pushes down; the fit then tries the rate at
        // 0 as it does for every small rate).
        bool jumped = false;
        const double total = 1e-8 / std::exp(f.lo);
        for (int a = 0; a < nFree && !jumped; ++a) {
            const int j = freeIdx[a];
            const double gj = g[j], hjj = hk[k * j + j];
            if (!(gj > 0.0) || !(theta[j] > f.lo + 1.0) || !(std::exp(theta[j]) * total < 1.0) ||
                !(std::fabs(hjj / gj - 1.0) < 0.02)) {
                continue;
            }
            double trial[2] = {theta[0], theta[1]};
            trial[j] = f.lo;
            double gt[2], ht[4];
            const double vt = f(trial, gt, ht);
            if (vt < value && gt[j] > 0.0) {
                moveTo(trial, gt, ht, vt);
                jumped = true;
            }
        }
        if (jumped) continue;
        // Backtracking line search, the trial points projected into the bounds.
        bool moved = false;
        double t = 1.0;
        for (int halving = 0; halving < 40; ++halving, t *= 0.5) {
            double trial[2] = {theta[0], theta[1]};
            for (int a = 0; a < nFree; ++a) {
                const int j = freeIdx[a];
                trial[j] = std::min(std::max(theta[j] + t * d[a], f.lo), f.hi);
            }
            double slope = 0.0;
            for (int j = 0; j < k; ++j) slope += g[j] * (trial[j] - theta[j]);
            if (!(slope < 0.0)) continue;
            // The full step with the curvature (usually taken near the
            // maximum); shorter ones by their value first.
            double gt[2], ht[4];
            const double vt = halving == 0 ? f(trial, gt, ht) : f(trial, nullptr);
            // At the maximum the full Newton step's gain is below the
            // rounding of the objective, and shorter steps cannot do better:
            // the step is taken when it lowers the gradient.
            bool level = false;
            if (halving == 0 && convex && -slope <= 1e-9 * scale &&
                vt - value <= std::max(4.0 * kEpsilon, 1e-12) * scale) {
                double gtMax = 0.0;
                for (int a = 0; a < nFree; ++a) gtMax = std::max(gtMax, std::fabs(gt[freeIdx[a]]));
                level = gtMax < gmax;
            }
            if (vt <= value + 1e-4 * slope || level) {
                if (halving > 0) f(trial, gt, ht);
                moveTo(trial, gt, ht, vt);
                moved = true;
                break;
            }
        }
        if (!moved) {
            // No step lowers the objective: the limit of the arithmetic.
            out.convergence = gmax <= kLooseTol * scale ? 0 : 52;
            break;
        }
    }
    out.iterations = iter;
    for (int j = 0; j < k; ++j) out.theta[j] = theta[j];
    out.value = value;
    return out;
}

// Whether the end of a converged two-rate search is determined: over the
// parameters not held on a bound, the objective's Hessian H is positive
// definite with smallest eigenvalue lambda and the gradient g small enough
// that the rest of the way, about |g|^2 / (2 lambda) in the objective, is
// below 1e-10.
bool wellDetermined(Objective const& f, SearchResult const& r) {
    if (r.convergence != 0) return false;
    double g[2], h[4];
    f(r.theta, g, h);
    const int k = f.model.k;
    int freeIdx[2], nFree = 0;
    for (int j = 0; j < k; ++j) {
        const bool held = (r.theta[j] <= f.lo && g[j] > 0.0) || (r.theta[j] >= f.hi && g[j] < 0.0);
        if (!held) freeIdx[nFree++] = j;
    }
    if (nFree == 0) return true;
    double lambda, gg = 0.0;
    for (int a = 0; a < nFree; ++a) gg += g[freeIdx[a]] * g[freeIdx[a]];
    if (nFree == 1) {
        lambda = h[k * freeIdx[0] + freeIdx[0]];
    } else {
        const double p = h[0], q = 0.5 * (h[1] + h[2]), s = h[3];
        lambda = 0.5 * (p + s) - std::hypot(0.5 * (p - s), q);
    }
    return lambda > 0.0 && gg <= 2e-10 * lambda;
}

double logLikAt(TreeArrays const& tree, TipData const& tips, RootChoice const& root,
                const double rates[2], int* evaluations, double* rootLikelihood = nullptr) {
    ++*evaluations;
    const LogLikValue v = twoStateLogLikTree(tree, tips, rates[0], rates[1], root, false);
    if (rootLikelihood) {
        rootLikelihood[0] = v.rootLikelihood[0];
        rootLikelihood[1] = v.rootLikelihood[1];
    }
    return v.logLik;
}

// Whether the likelihood with rate r held at 0 stays at or below `level`
// whatever the other rate c (or at c = otherRate when that rate is fixed), so
// that the search of that boundary could not find a higher maximum.  Proved
// by an upper bound of the boundary's likelihood in closed form:
//
// With rate r at 0 the chain can leave the state p = 1 - r but never enter
// it (rate0to1 = 0: p = 1).  A tip in state p then needs every node above it
// in p, so the likelihood is that of the tree in which the nodes with a tip
// in state p below them, S, are all in p.  Each branch inside S keeps p along
// its whole length, with probability e^(-c t): together e^(-c T_S), T_S the
// length of the branches ending in S.  A branch leaving S ends in a subtree
// with no tip in p; given p at its top, the subtree's tips agree with the
// data with a probability at most that of its nearest tip in state q = 1 - p
// having left p, 1 - e^(-c d_j), d_j that tip's distance from the top (1 when
// the subtree has no tip in q).  So, with the root's factor rho (the weight
// of p; 1 for weights proportional to the root's likelihoods, whose state q
// has likelihood 0; and 0 for the stationary root, which puts no weight on
// p when nothing enters it),
//   log L(c) <= h(c) = log rho - c T_S + sum_j log(1 - e^(-c d_j)).
// h is concave in u = log c (each term: -e^u T_S, and log(1 - e^(-x)) with
// x = d e^u, whose slope in u, x / (e^x - 1), falls as u grows), so its
// tangents at two points u1 < u2 with slopes of opposite signs bound it from
// above everywhere, and their crossing bounds its supremum.  The search
// below moves to that crossing until the bound is at or below `level`
// (excluded) or h itself is above it (the bound cannot exclude the boundary:
// it is searched).  Tips with weights are not bounded (always searched).
bool boundaryBelow(TreeArrays const& tree, TipData const& tips, RootChoice const& root, int r,
                   bool otherFree, double otherRate, double level) {
    if (tips.weights != nullptr) return false;
    const int p = r == 0 ? 1 : 0, q = 1 - p;
    const std::size_t nTips = tree.nTips, nNodes = nTips + tree.nEdges / 2;
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<unsigned char> hasP(nNodes, 0);
    std::vector<double> nearestQ(nNodes, inf);
    for (std::size_t i = 0; i < nTips; ++i) {
        hasP[i] = tips.states[i] == p;
        if (tips.states[i] == q) nearestQ[i] = 0.0;
    }
    for (std::size_t e = 0; e < tree.nEdges; ++e) {
        const std::size_t v = engine::nodeIndex(tree.parent[e], nNodes);
        const std::size_t c = engine::nodeIndex(tree.child[e], nNodes);
        hasP[v] = hasP[v] | hasP[c];
        nearestQ[v] = std::min(nearestQ[v], tree.lengths[e] + nearestQ[c]);
    }
    if (!hasP[nTips]) return false;  // no tip in p: nothing forced
    double rho = 1.0;
    if (root.kind == RootWeighting::Stationary) return true;
    if (root.kind == RootWeighting::Given) rho = root.weights[p];
    if (!(rho > 0.0)) return true;
    const double logRho = std::log(rho);
    if (logRho <= level) return true;
    double inS = 0.0;
    std::vector<double> d;
    for (std::size_t e = 0; e < tree.nEdges; ++e) {
        const std::size_t v = engine::nodeIndex(tree.parent[e], nNodes);
        const std::size_t c = engine::nodeIndex(tree.child[e], nNodes);
        if (hasP[c]) {
            inS += tree.lengths[e];
        } else if (hasP[v] && nearestQ[c] < inf) {
            const double dist = tree.lengths[e] + nearestQ[c];
            if (!(dist > 0.0)) return true;  // a change along no length: probability 0
            d.push_back(dist);
        }
    }
    // h and its slope in u.
    auto h = [&](double u, double& slope) {
        const double c = std::exp(u);
        double value = logRho - c * inS, dh = -inS;
        for (double dj : d) {
            const double x = c * dj;
            const double left = x < 0.5 ? -std::expm1(-x) : 1.0 - std::exp(-x);
            value += std::log(left);
            dh += dj * (1.0 - left) / left;
        }
        slope = c * dh;
        return value;
    };
    double slope0;
    const double u0 = std::log(otherRate);
    const double h0 = h(u0, slope0);
    if (!otherFree) return h0 <= level;
    if (!(h0 <= level)) return false;
    if (slope0 == 0.0) return true;
    // A bracket: points on either side of the maximum of h.
    double uL = u0, hL = h0, sL = slope0, uR = u0, hR = h0, sR = slope0;
    double step = 1.0;
    bool bracketed = false;
    for (int i = 0; i < 60 && !bracketed; ++i, step *= 2.0) {
        const double u = slope0 > 0.0 ? u0 + step : u0 - step;
        double s;
        const double v = h(u, s);
        if (!(v <= level) || std::isnan(s)) return false;
        if (slope0 > 0.0) {
            uR = u; hR = v; sR = s;
            bracketed = s <= 0.0;
            if (!bracketed) { uL = u; hL = v; sL = s; }
        } else {
            uL = u; hL = v; sL = s;
            bracketed = s >= 0.0;
            if (!bracketed) { uR = u; hR = v; sR = s; }
        }
        if (bracketed && s == 0.0) return true;
    }
    if (!bracketed) return false;
    for (int i = 0; i < 60; ++i) {
        // The crossing of the two tangents.
        const double u = (hR - hL + sL * uL - sR * uR) / (sL - sR);
        const double top = hL + sL * (u - uL);
        if (top <= level) return true;
        if (!(u > uL && u < uR)) return false;
        double s;
        const double v = h(u, s);
        if (!(v <= level) || std::isnan(s)) return false;
        if (s > 0.0) {
            uL = u; hL = v; sL = s;
        } else if (s < 0.0) {
            uR = u; hR = v; sR = s;
        } else {
            return true;
        }
    }
    return false;
}

}  // namespace

TreeFit fitTwoStateTree(TreeArrays const& tree, TipData const& tips, FitModel const& model,
                        RootChoice const& root, const double start[2], int maxit,
                        morvathen::InterruptPoll const& poll) {
    checkLogLikLayout(tree);
    if (model.k < 0 || model.k > 2) fail("a model has 0, 1 or 2 free parameters");
    for (int r = 0; r < 2; ++r) {
        if (model.paramOf[r] < 0 || model.paramOf[r] > model.k) fail("a rate maps to no parameter");
    }
    TreeFit out;
    double total = 0.0;
    for (std::size_t i = 0; i < tree.nEdges; ++i) total += tree.lengths[i];
    const double scale = total > 0.0 ? total : 1.0;
    const double guess = std::max(1, fitchScore(tree, tips)) / scale;
    for (int r = 0; r < 2; ++r) {
        out.start[r] = model.paramOf[r] == 0 ? model.base[r]
                                             : (std::isnan(start[r]) ? guess : start[r]);
    }
    checkLogLikArguments(out.start[0], out.start[1], root);
    int evaluations = 0;
    CurvaturePasses passes{tree, tips, root, &evaluations};
    const double lo = std::log(1e-8 / scale);
    const double hi = std::log(1e4 * static_cast<double>(tree.nEdges) / scale);
    Objective f{tree, tips, root, model, lo, hi, &evaluations, &passes};
    double theta0[2] = {0.0, 0.0};
    for (int j = 0; j < model.k; ++j) theta0[j] = std::log(out.start[firstRateOf(model, j)]);
    // The first point of the search (the start, in the bounds): its pass
    // tells whether the tips are possible at all, and the search starts
    // from it.
    double first[2], firstTheta[2] = {0.0, 0.0};
    for (int j = 0; j < model.k; ++j) firstTheta[j] = std::min(std::max(theta0[j], lo), hi);
    ratesAt(model, firstTheta, first);
    bool possible = std::isfinite(passes.at(first).logLik);
    if (possible && (first[0] != out.start[0] || first[1] != out.start[1])) {
        possible = std::isfinite(logLikAt(tree, tips, root, out.start, &evaluations));
    }
    if (!possible) {
        // Reported by the caller: probability 0 whatever the rates.
        out.convergence = -1;
        out.evaluations = evaluations;
        return out;
    }
    int preIterations = 0;
    bool fromLine = false;
    double lineTheta = 0.0;
    const double startTheta[2] = {theta0[0], theta0[1]};
    FitModel equal;
    equal.k = 1;
    equal.paramOf[0] = equal.paramOf[1] = 1;
    Objective fe{tree, tips, root, equal, lo, hi, &evaluations, &passes};
    // (a line search that ran to a bound, as on data of one state, says
    // nothing of the two-rate maximum: then the start stays.)
    auto lineStart = [&](SearchResult const& onLine, double* to) {
        const double onTheta = onLine.theta[0];
        if (onLine.value < kHuge && onTheta > lo + 1.0 && onTheta < hi - 1.0) {
            to[0] = to[1] = onTheta;
            return true;
        }
        return false;
    };
    if (model.k == 2 && out.start[0] == out.start[1]) {
        // Two free rates from equal starts: first the one-parameter search
        // along the line of equal rates (concave in practice, a few Newton
        // steps), which brings the two-rate search near its maximum.
        SearchStop loose;
        loose.tol = kLineTol;
        loose.step = kLineStep;
        const SearchResult onLine = search(fe, theta0, maxit, poll, loose);
        fromLine = lineStart(onLine, theta0);
        lineTheta = onLine.theta[0];
        preIterations = onLine.iterations;
    }
    SearchResult best = search(f, theta0, maxit, poll);
    if (fromLine && !wellDetermined(f, best)) {
        // The line search stopped at a start's tolerance, and where the
        // two-rate search stops is not determined to 1e-10 in the
        // log-likelihood (a flat ridge, as at saturation, or no
        // convergence): the line search runs on to its full tolerance (the
        // same steps as a search run to it from the start) and the two-rate
        // search again from there, as from the start.
        const double from[2] = {lineTheta, 0.0};
        const SearchResult onLine = search(fe, from, maxit, poll);
        double again[2] = {startTheta[0], startTheta[1]};
        lineStart(onLine, again);
        preIterations += onLine.iterations + best.iterations;
        best = search(f, again, maxit, poll);
    }
    best.iterations += preIterations;
    double rates[2];
    double inside[2];
    for (int j = 0; j < model.k; ++j) inside[j] = std::min(std::max(best.theta[j], lo), hi);
    ratesAt(model, inside, rates);
    for (int r = 0; r < 2; ++r) {
        out.status[r] = model.paramOf[r] == 0 ? RateStatus::Fixed : RateStatus::Free;
    }

    // Free rates with fewer than 0.01 expected changes: at 0 if the
    // likelihood is as high there.
    bool small[2], anySmall = false;
    for (int r = 0; r < 2; ++r) {
        small[r] = model.paramOf[r] != 0 && rates[r] * scale < 1e-2;
        anySmall = anySmall || small[r];
    }
    if (anySmall) {
        double zeroed[2];
        for (int r = 0; r < 2; ++r) zeroed[r] = small[r] ? 0.0 : rates[r];
        if (zeroed[0] > 0.0 || zeroed[1] > 0.0) {
            FitModel zero;
            zero.k = 0;
            for (int r = 0; r < 2; ++r) {
                if (model.paramOf[r] == 0 || small[r]) {
                    zero.paramOf[r] = 0;
                    zero.base[r] = small[r] ? 0.0 : model.base[r];
                } else {
                    zero.paramOf[r] = ++zero.k;
                    zero.base[r] = 0.0;
                }
            }
            double zeroTheta[2] = {0.0, 0.0};
            for (int r = 0; r < 2; ++r) {
                if (zero.paramOf[r] != 0) {
                    zeroTheta[zero.paramOf[r] - 1] = std::log(std::max(zeroed[r], 1e-300));
                }
            }
            Objective fz{tree, tips, root, zero, lo, hi, &evaluations, &passes};
            SearchStop useful;
            useful.uselessAbove = best.value + 1e-6;
            const SearchResult refit = search(fz, zeroTheta, maxit, poll, useful);
            if (refit.value <= best.value + 1e-6) {
                double zInside[2];
                for (int j = 0; j < zero.k; ++j) {
                    zInside[j] = std::min(std::max(refit.theta[j], lo), hi);
                }
                ratesAt(zero, zInside, rates);
                best.value = refit.value;
                best.convergence = refit.convergence;
                best.gradientMax = refit.gradientMax;
                best.iterations += refit.iterations;
                for (int r = 0; r < 2; ++r) {
                    if (small[r]) out.status[r] = RateStatus::AtZero;
                }
            }
        } else {
            for (int r = 0; r < 2; ++r) {
                if (small[r]) out.status[r] = RateStatus::AtZero;
            }
        }
    }
    // A second, higher maximum with a rate at 0: every free rate of a model
    // of two separate rates tried at 0, the other refitted (fittrees.h).
    const bool shared = model.paramOf[0] != 0 && model.paramOf[0] == model.paramOf[1];
    if (!shared) {
        int bestRate = -1;
        double bestValue = 0.0, bestRates[2] = {0.0, 0.0};
        for (int r = 0; r < 2; ++r) {
            const int other = 1 - r;
            if (out.status[r] != RateStatus::Free || !(rates[other] > 0.0)) continue;
            // Searched only when the bound cannot exclude a higher maximum
            // there (a margin for the rounding of the two values).
            const double level = -best.value + 1e-6 - 1e-10 * (1.0 + std::fabs(best.value));
            if (boundaryBelow(tree, tips, root, r, model.paramOf[other] != 0, rates[other],
                              level)) {
                continue;
            }
            FitModel probe;
            probe.k = 0;
            probe.paramOf[r] = 0;
            probe.base[r] = 0.0;
            if (model.paramOf[other] == 0) {
                probe.paramOf[other] = 0;
                probe.base[other] = model.base[other];
            } else {
                probe.paramOf[other] = 1;
                probe.base[other] = 0.0;
                probe.k = 1;
            }
            const double probeTheta[2] = {std::log(std::max(rates[other], 1e-300)), 0.0};
            Objective fp{tree, tips, root, probe, lo, hi, &evaluations, &passes};
            SearchStop useful;
            useful.uselessAbove = best.value - 1e-6;
            const SearchResult found = search(fp, probeTheta, maxit, poll, useful);
            if (found.value < best.value - 1e-6 && (bestRate < 0 || found.value < bestValue)) {
                bestRate = r;
                bestValue = found.value;
                double pInside[2] = {std::min(std::max(found.theta[0], lo), hi), 0.0};
                ratesAt(probe, pInside, bestRates);
            }
        }
        if (bestRate >= 0) {
            // The boundary is higher than the maximum found inside: the
            // search may have stopped at a lower of two inner maxima, so it
            // is run again from near the boundary's maximum, the rate at 0
            // at a tenth of the other; a higher inner maximum is kept.
            bool inner = false;
            if (model.k == 2) {
                double from[2];
                from[bestRate] = std::log(0.1 * bestRates[1 - bestRate]);
                from[1 - bestRate] = std::log(bestRates[1 - bestRate]);
                const SearchResult again = search(f, from, maxit, poll);
                if (again.convergence == 0 && again.value < bestValue - 1e-6) {
                    double aInside[2];
                    for (int j = 0; j < 2; ++j) aInside[j] = std::min(std::max(again.theta[j], lo), hi);
                    double aRates[2];
                    ratesAt(model, aInside, aRates);
                    if (aRates[0] * scale >= 1e-2 && aRates[1] * scale >= 1e-2) {
                        rates[0] = aRates[0];
                        rates[1] = aRates[1];
                        best.value = again.value;
                        best.gradientMax = again.gradientMax;
                        best.iterations += again.iterations;
                        inner = true;
                    }
                }
            }
            if (!inner) {
                rates[0] = bestRates[0];
                rates[1] = bestRates[1];
                best.value = bestValue;
                out.status[bestRate] = RateStatus::AtZero;
            }
        }
    }
    // Flat along the ray of larger free rates: saturated.
    bool anyFree = false;
    double bigger[2] = {rates[0], rates[1]};
    for (int r = 0; r < 2; ++r) {
        if (out.status[r] == RateStatus::Free) {
            anyFree = true;
            bigger[r] *= 10.0;
        }
    }
    if (anyFree) {
        const double far = logLikAt(tree, tips, root, bigger, &evaluations);
        if (std::fabs(far + best.value) <= 1e-3) {
            for (int r = 0; r < 2; ++r) {
                if (out.status[r] == RateStatus::Free) out.status[r] = RateStatus::Saturated;
            }
        }
    }

    // The Hessian in the parameters whose rates are all free.
    int keep[2], nKeep = 0;
    for (int j = 0; j < model.k; ++j) {
        bool useful = true;
        for (int r = 0; r < 2; ++r) {
            if (model.paramOf[r] == j + 1 && out.status[r] != RateStatus::Free) useful = false;
        }
        if (useful) keep[nKeep++] = j;
    }
    // One exact pass at the estimates: the curvature and the root's
    // conditional likelihoods.
    const LogLikCurvature at = passes.at(rates);
    out.rootLikelihood[0] = at.rootLikelihood[0];
    out.rootLikelihood[1] = at.rootLikelihood[1];
    if (nKeep > 0) {
        double gr[2], hr[2][2];
        toLogRates(at, rates[0], rates[1], gr, hr);
        double h[2][2] = {{0.0, 0.0}, {0.0, 0.0}};
        for (int r = 0; r < 2; ++r) {
            for (int q = 0; q < 2; ++q) {
                if (model.paramOf[r] != 0 && model.paramOf[q] != 0) {
                    h[model.paramOf[r] - 1][model.paramOf[q] - 1] += hr[r][q];
                }
            }
        }
        for (int a = 0; a < nKeep; ++a) {
            for (int b = 0; b < nKeep; ++b) {
                out.hessian[keep[a] + model.k * keep[b]] = h[keep[a]][keep[b]];
            }
        }
    }
    out.rates[0] = rates[0];
    out.rates[1] = rates[1];
    out.logLik = -best.value;
    out.convergence = best.convergence;
    out.gradientMax = best.gradientMax;
    out.iterations = best.iterations;
    out.evaluations = evaluations;
    return out;
}

void fitTwoStateTrees(TreeArrays const* trees, TipData const* tips, std::size_t nTrees,
                      FitModel const& model, RootChoice const& root, const double* starts,
                      const int* labels, int maxit, TreeFit* out, int threads,
                      morvathen::InterruptPoll const& poll) {
    morvathen::parallelFor(
        nTrees, threads,
        [&](std::size_t i, morvathen::InterruptPoll const& itemPoll) {
            try {
                // Each item writes only its own out[i], so the threads need no lock and the order
                // in which trees finish does not affect the results.
                out[i] = fitTwoStateTree(trees[i], tips[i], model, root, starts + 2 * i, maxit,
                                         itemPoll);
            } catch (const morvathen::Error& e) {
                fail("tree %d: %s", labels[i], e.what());
            }
        },
        poll);
}

