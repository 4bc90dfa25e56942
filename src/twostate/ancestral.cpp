#include "twostate/ancestral.h"

#include <array>
#include <cmath>
#include <vector>

#include "engine/passes.h"
#include "twostate/chain.h"
#include "twostate/likelihood.h"

namespace {

// psi = 1 - phi1, chi = phi1 - e^-z, omega = psi - chi, for 0 <= z < 1, from
//   psi   = -sum_{n>=1}       c_n,
//   chi   = -sum_{n>=1} n     c_n,
//   omega =  sum_{n>=2} (n-1) c_n,   c_n = (-z)^n / (n + 1)!.
// |c_n| < 1 / (n + 1)!, so 22 terms leave less than 1e-21.
void smallZSeries(double z, double& psi, double& chi, double& omega) {
    double c = -z / 2.0;  // c_1
    psi = 0.0;
    chi = 0.0;
    omega = 0.0;
    for (int n = 1; n <= 22; ++n) {
        psi -= c;
        chi -= n * c;
        omega += (n - 1) * c;
        c *= -z / (n + 2);
    }
}

struct ChainFunctions {
    double e;      // e^-z
    double em;     // 1 - e^-z
    double phi1;   // (1 - e^-z) / z, 1 at z = 0
    double psi;    // 1 - phi1
    double chi;    // phi1 - e^-z
    double omega;  // 1 - 2 phi1 + e^-z
};

ChainFunctions chainFunctions(double z) {
    ChainFunctions f;
    f.e = std::exp(-z);
    f.em = -std::expm1(-z);
    if (z < 1.0) {
        f.phi1 = z > 0.0 ? f.em / z : 1.0;
        smallZSeries(z, f.psi, f.chi, f.omega);
    } else {
        f.phi1 = f.em / z;
        f.psi = 1.0 - f.phi1;
        f.chi = f.phi1 - f.e;
        f.omega = f.psi - f.chi;
    }
    return f;
}

// J(x, i, j, y) / t, in the four non-negative forms of the header.
double integralOverT(int x, int i, int j, int y, const double pi[2], const ChainFunctions& f) {
    const double pii = pi[i], piy = pi[y], piic = pi[1 - i], piyc = pi[1 - y];
    if (x == i && j == y) {
        // 1 - pi_i' pi_y' without cancellation: pi_i (1 + pi_i') when i = y,
        // pi_i^2 + pi_i pi_i' + pi_i'^2 when i != y (then y' = i).
        const double oneMinus = (i == y) ? pii * (1.0 + piic) : pii * pii + pii * piic + piic * piic;
        return pii * piy * f.psi + f.phi1 * oneMinus + piic * piyc * f.e;
    }
    if (x == i) return pii * piy * f.psi + piic * piy * f.chi;
    if (j == y) return pii * piy * f.psi + pii * piyc * f.chi;
    return pii * piy * f.omega;
}

}  // namespace

BranchMoments twoStateBranchMoments(double rate0to1, double rate1to0, double t) {
    BranchMoments m;
    twoStateTransProbInto(rate0to1, rate1to0, t, m.transProb.memptr());
    m.count0to1.zeros();
    m.count1to0.zeros();
    m.time0.zeros();
    m.time1.zeros();
    const double s = rate0to1 + rate1to0;
    if (!(s > 0.0)) {
        // No changes: the chain stays where it starts.
        m.time0(0, 0) = t;
        m.time1(1, 1) = t;
        return m;
    }
    const double pi[2] = {rate1to0 / s, rate0to1 / s};
    const ChainFunctions f = chainFunctions(s * t);
    for (int x = 0; x < 2; ++x) {
        for (int y = 0; y < 2; ++y) {
            m.count0to1(x, y) = rate0to1 * t * integralOverT(x, 0, 1, y, pi, f);
            m.count1to0(x, y) = rate1to0 * t * integralOverT(x, 1, 0, y, pi, f);
            m.time0(x, y) = t * integralOverT(x, 0, 0, y, pi, f);
            m.time1(x, y) = t * integralOverT(x, 1, 1, y, pi, f);
        }
    }
    return m;
}

namespace {

// The tree must be a rooted binary tree in the layout of likelihood.h; every
// node number is checked before it is used as an index.
void checkTree(arma::Mat<int> const& edge, arma::uword nTips) {
    if (edge.n_cols < 2) {
        morvathen::fail("edge must have two columns (parent, child); it has %d", edge.n_cols);
    }
    const arma::uword nEdges = edge.n_rows;
    if (nTips < 2) morvathen::fail("the tree needs at least two tips; tipStates has %d", nTips);
    if (nEdges % 2 != 0) {
        morvathen::fail("edge must have an even number of rows, two per internal node; it has %d",
                   nEdges);
    }
    if (nEdges != 2 * nTips - 2) {
        morvathen::fail("edge has %d rows, but a rooted binary tree with %d tips (the length of "
                   "tipStates) has %d",
                   nEdges, nTips, 2 * nTips - 2);
    }
    const long nNodes = static_cast<long>(nTips + nEdges / 2);
    const long root = static_cast<long>(nTips) + 1;
    for (arma::uword r = 0; r < nEdges; ++r) {
        for (arma::uword c = 0; c < 2; ++c) {
            const int v = edge(r, c);
            if (v == morvathen::kNaInteger) {
                morvathen::fail("edge[%d, %d] is NA; node numbers must be in 1..%d", r + 1, c + 1,
                           nNodes);
            }
            if (v < 1 || v > nNodes) {
                morvathen::fail("edge[%d, %d] = %d is not a node number: nodes are 1..%d", r + 1,
                           c + 1, v, nNodes);
            }
        }
    }
    // done[v]: node v's subtree is complete; child[v]: v was already a child.
    std::vector<char> done(nNodes + 1, 0), child(nNodes + 1, 0);
    for (arma::uword t = 1; t <= nTips; ++t) done[t] = 1;
    for (arma::uword r = 0; r < nEdges; r += 2) {
        const int p = edge(r, 0);
        if (edge(r + 1, 0) != p) {
            morvathen::fail("edge rows %d and %d must share a parent (rows come in sibling pairs); "
                       "their parents are %d and %d",
                       r + 1, r + 2, p, edge(r + 1, 0));
        }
        if (p <= static_cast<long>(nTips)) {
            morvathen::fail("edge rows %d and %d have parent %d, a tip (tips are 1..%d)", r + 1, r + 2,
                       p, nTips);
        }
        if (done[p]) {
            morvathen::fail("node %d is the parent of more than one pair of edge rows (rows %d, %d)",
                       p, r + 1, r + 2);
        }
        for (arma::uword k = r; k < r + 2; ++k) {
            const int c = edge(k, 1);
            if (c == root) morvathen::fail("edge row %d has the root (node %d) as a child", k + 1, c);
            if (child[c]) morvathen::fail("node %d is the child of more than one edge row", c);
            if (!done[c]) {
                morvathen::fail("edge rows are not in post-order: row %d has child %d before the rows "
                           "below node %d",
                           k + 1, c, c);
            }
            child[c] = 1;
        }
        done[p] = 1;
    }
    if (edge(nEdges - 1, 0) != root) {
        morvathen::fail("the last pair of edge rows must have the root (node %d) as parent; it has %d",
                   root, edge(nEdges - 1, 0));
    }
}

// Tip states are checked here, before the tree's other values, with
// messages of their own; tip weights with checkTipWeights.
void checkTips(TipRows const& tips) {
    const int* states = tips.states();
    if (!states) {
        tips.check();
        return;
    }
    for (arma::uword i = 0; i < tips.count(); ++i) {
        const int s = states[i];
        if (s == morvathen::kNaInteger) {
            morvathen::fail("tipStates[%d] is NA; use -1 for an unknown state", i + 1);
        }
        if (s != 0 && s != 1 && s != -1) {
            morvathen::fail("tipStates[%d] = %d; tip states must be 0, 1 or -1 (unknown)", i + 1, s);
        }
    }
}

void checkValues(TipRows const& tips, arma::Col<double> const& branchLengths, arma::uword nEdges,
                 double rate0to1, double rate1to0, arma::Col<double> const& rootDistribution) {
    checkTips(tips);
    if (branchLengths.n_elem != nEdges) {
        morvathen::fail("branchLengths has %d elements; it needs one per edge row (%d)",
                   branchLengths.n_elem, nEdges);
    }
    for (arma::uword i = 0; i < nEdges; ++i) {
        const double t = branchLengths(i);
        if (!std::isfinite(t) || t < 0.0) {
            morvathen::fail("branchLengths[%d] = %g; branch lengths must be finite and >= 0", i + 1, t);
        }
    }
    if (!std::isfinite(rate0to1) || rate0to1 < 0.0) {
        morvathen::fail("rate0to1 = %g; rates must be finite and >= 0", rate0to1);
    }
    if (!std::isfinite(rate1to0) || rate1to0 < 0.0) {
        morvathen::fail("rate1to0 = %g; rates must be finite and >= 0", rate1to0);
    }
    if (rootDistribution.n_elem != 2) {
        morvathen::fail("rootDistribution must hold two weights (root states 0 and 1); it has %d",
                   rootDistribution.n_elem);
    }
    for (arma::uword s = 0; s < 2; ++s) {
        if (!std::isfinite(rootDistribution(s)) || rootDistribution(s) < 0.0) {
            morvathen::fail("rootDistribution[%d] = %g; root weights must be finite and >= 0", s + 1,
                       rootDistribution(s));
        }
    }
    if (!(rootDistribution(0) + rootDistribution(1) > 0.0)) {
        morvathen::fail("rootDistribution has no positive weight");
    }
}

[[noreturn]] void impossible() {
    morvathen::fail("the tip states are impossible under these rates, branch lengths and root "
               "distribution (likelihood 0)");
}

}  // namespace

namespace {

// Both passes, from integer tip states or from tip weights: a tip row of the
// inside table is the tip's weights, so the tip's node probabilities are its
// posterior and the expectations on its branch average over its state.
// The pass down shared by the node states and the branch probabilities is
// engine::downPass: outside likelihoods O_v(s), proportional to the
// probability of the tips not below v jointly with v in s, with O_root = the
// root weights.  For a branch from p to c with sibling branch to d,
//   U(x) = O_p(x) sum_y P_d(x, y) L_d(y)            (everything above c's branch),
// handed to `visit(r, c, u, p)` normalised, parents first.

// The tree accessor over an edge matrix checked by checkTree.
struct CheckedEdge {
    arma::Mat<int> const& edge;
    void children(std::size_t r, std::size_t* c) const {
        c[0] = static_cast<std::size_t>(edge(r, 1) - 1);
        c[1] = static_cast<std::size_t>(edge(r + 1, 1) - 1);
    }
    std::size_t parent(std::size_t r) const { return static_cast<std::size_t>(edge(r, 0) - 1); }
};

template <class Visit>
void passDown(arma::Mat<int> const& edge, arma::Cube<double> const& cube, arma::mat& inside,
              arma::Col<double> const& rootDistribution, arma::uword nNodes, arma::uword root,
              Visit&& visit) {
    arma::mat outside(nNodes, 2, arma::fill::zeros);
    const double weights[2] = {rootDistribution(0), rootDistribution(1)};
    const double* rootWeights[1] = {weights};
    const engine::ColumnMajorTable out[1] = {engine::columnMajor(outside.memptr(), outside.n_rows)};
    engine::downPass<2, 1>(
        CheckedEdge{edge}, edge.n_rows, 2,
        [&](std::size_t r, double*) { return cube.slice_memptr(r); },
        engine::columnMajor(inside.memptr(), inside.n_rows), nullptr, rootWeights, root, out,
        [&](std::size_t r, std::size_t c, const double* const* u, const double*) {
            visit(r, c, u[0]);
        });
}

AncestralStates ancestralPasses(arma::Mat<int> const& edge, TipRows const& tipStates,
                                arma::Col<double> const& branchLengths, double rate0to1,
                                double rate1to0, arma::Col<double> const& rootDistribution) {
    const arma::uword nTips = tipStates.count();
    const arma::uword nEdges = edge.n_rows;
    checkTree(edge, nTips);
    checkValues(tipStates, branchLengths, nEdges, rate0to1, rate1to0, rootDistribution);
    const arma::uword nNodes = nTips + nEdges / 2;
    const arma::uword root = nTips;

    // Pass up: inside likelihoods L_v(s) = P(tips below v | v in s), rescaled.
    const arma::Cube<double> cube = twoStateTransCube(branchLengths, nEdges, rate0to1, rate1to0);
    long scaleExponent = 0;
    arma::mat inside = PartLikelihoods(edge, tipStates, cube, scaleExponent);

    AncestralStates out;
    out.nodeProbs.zeros(nNodes, 2);
    out.edgeExpectations.zeros(nEdges, 4);

    const double r0 = rootDistribution(0) * inside(root, 0);
    const double r1 = rootDistribution(1) * inside(root, 1);
    const double rootSum = r0 + r1;
    if (!(rootSum > 0.0)) impossible();
    out.logLikelihood = std::log(rootSum) - static_cast<double>(scaleExponent) * M_LN2;
    out.nodeProbs(root, 0) = r0 / rootSum;
    out.nodeProbs(root, 1) = r1 / rootSum;

    // Pass down (passDown): with U the weights of the parent end given all
    // tips not below c,
    //   W(x, y) = U(x) P_c(x, y) L_c(y)                  (joint of the end states).
    // The posterior of the end states is W / sum W, and the posterior
    // expectation of a statistic is sum_xy U(x) moment(x, y) L_c(y) / sum W:
    // the division by P_c(x, y) of the conditioned expectation cancels, so
    // impossible end pairs (P = 0, as on a branch of length 0) need no care.
    passDown(edge, cube, inside, rootDistribution, nNodes, root,
             [&](arma::uword r, arma::uword c, const double u[2]) {
                 const BranchMoments m =
                     twoStateBranchMoments(rate0to1, rate1to0, branchLengths(r));
                 const double l[2] = {inside(c, 0), inside(c, 1)};
                 double w[2][2];
                 double total = 0.0;
                 for (int x = 0; x < 2; ++x) {
                     for (int y = 0; y < 2; ++y) {
                         w[x][y] = u[x] * m.transProb(x, y) * l[y];
                         total += w[x][y];
                     }
                 }
                 if (!(total > 0.0)) {
                     // The likelihood is positive, so only underflow of this
                     // branch's joint weights can bring this about.
                     morvathen::fail("the posterior of edge row %d underflowed (extreme rates or "
                                     "branch lengths)",
                                     r + 1);
                 }
                 out.nodeProbs(c, 0) = (w[0][0] + w[1][0]) / total;
                 out.nodeProbs(c, 1) = (w[0][1] + w[1][1]) / total;
                 const arma::mat::fixed<2, 2>* moments[4] = {&m.count0to1, &m.count1to0, &m.time0,
                                                             &m.time1};
                 for (int q = 0; q < 4; ++q) {
                     double acc = 0.0;
                     for (int x = 0; x < 2; ++x) {
                         for (int y = 0; y < 2; ++y) acc += u[x] * (*moments[q])(x, y) * l[y];
                     }
                     out.edgeExpectations(r, q) = acc / total;
                 }
             });
    return out;
}

arma::mat branchStatePasses(arma::Mat<int> const& edge, TipRows const& tipStates,
                            arma::Col<double> const& branchLengths, double rate0to1,
                            double rate1to0, arma::Col<double> const& rootDistribution,
                            int points) {
    if (points == morvathen::kNaInteger || points < 2) {
        morvathen::fail("points must be a whole number of at least 2, got %d", points);
    }
    // The result is one R matrix: its rows must be countable in an int, and
    // it is kept well below the machine's memory (1e7 points are 240 MB, held
    // twice while the result is copied to R).
    if (static_cast<double>(edge.n_rows) * points > 1e7) {
        morvathen::fail("`points` = %d on each of %d branches are more than 1e7 points in all; "
                        "take fewer `points`",
                   points, static_cast<long long>(edge.n_rows));
    }
    const arma::uword nTips = tipStates.count();
    const arma::uword nEdges = edge.n_rows;
    checkTree(edge, nTips);
    checkValues(tipStates, branchLengths, nEdges, rate0to1, rate1to0, rootDistribution);
    const arma::uword nNodes = nTips + nEdges / 2;
    const arma::uword root = nTips;
    const arma::uword nPoints = static_cast<arma::uword>(points);

    // Pass up: inside likelihoods, rescaled.
    const arma::Cube<double> cube = twoStateTransCube(branchLengths, nEdges, rate0to1, rate1to0);
    long scaleExponent = 0;
    arma::mat inside = PartLikelihoods(edge, tipStates, cube, scaleExponent);
    if (!(rootDistribution(0) * inside(root, 0) + rootDistribution(1) * inside(root, 1) > 0.0)) {
        impossible();
    }

    arma::mat out(nEdges * nPoints, 3);
    // Pass down (passDown): U(x) for every branch, then the points of the
    // branch.
    passDown(edge, cube, inside, rootDistribution, nNodes, root,
             [&](arma::uword r, arma::uword c, const double u[2]) {
                 double l[2] = {inside(c, 0), inside(c, 1)};
                 engine::normalizeRow(l, 2);
                 const double t = branchLengths(r);
                 for (arma::uword q = 0; q < nPoints; ++q) {
                     // The last point is the child end exactly.
                     const double at =
                         (q + 1 == nPoints)
                             ? t
                             : t * (static_cast<double>(q) / static_cast<double>(nPoints - 1));
                     // Transition matrices over the two parts, column-major.
                     double above[4], below[4];
                     twoStateTransProbInto(rate0to1, rate1to0, at, above);
                     twoStateTransProbInto(rate0to1, rate1to0, t - at, below);
                     double w[2];
                     for (int s = 0; s < 2; ++s) {
                         const double a = u[0] * above[0 + 2 * s] + u[1] * above[1 + 2 * s];
                         const double b = below[s] * l[0] + below[s + 2] * l[1];
                         w[s] = a * b;
                     }
                     const double total = w[0] + w[1];
                     if (!(total > 0.0)) {
                         morvathen::fail("the posterior at a point of edge row %d underflowed "
                                         "(extreme rates or branch lengths)",
                                         r + 1);
                     }
                     const arma::uword row = r * nPoints + q;
                     out(row, 0) = at;
                     out(row, 1) = w[0] / total;
                     out(row, 2) = w[1] / total;
                 }
             });
    return out;
}

}  // namespace

AncestralStates twoStateAncestral(arma::Mat<int> const& edge, TipRows const& tips,
                                  arma::Col<double> const& branchLengths, double rate0to1,
                                  double rate1to0, arma::Col<double> const& rootDistribution) {
    return ancestralPasses(edge, tips, branchLengths, rate0to1, rate1to0, rootDistribution);
}

arma::mat twoStateBranchStateProbabilities(arma::Mat<int> const& edge, TipRows const& tips,
                                           arma::Col<double> const& branchLengths,
                                           double rate0to1, double rate1to0,
                                           arma::Col<double> const& rootDistribution,
                                           int points) {
    return branchStatePasses(edge, tips, branchLengths, rate0to1, rate1to0, rootDistribution,
                             points);
}
