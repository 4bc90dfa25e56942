// The marginal posterior of the state at points along every branch, for a
// chain of any small number of states, from one pass up and one pass down
// (engine/passes.h).
//
// At distance a from the top of a branch of length t, from node p to node c,
// the state s has posterior probability proportional to
//   A(s) B(s),   A(s) = sum_x U(x) P(a)(x, s),   B(s) = sum_y P(t - a)(s, y) L_c(y),
// with U the likelihood of every tip not below the branch jointly with the
// state of p (the pass down's U: the outside likelihood of p times the
// sibling's message), L_c the inside likelihood of c, and P(.) the chain's
// transition matrices over the two parts of the branch.  At a = 0 this is
// the posterior of p, at a = t that of c.  U and L_c are normalised, so no
// rescaling is needed beyond the passes'.
#ifndef MORVATHEN_ENGINE_BRANCHPOINTS_H
#define MORVATHEN_ENGINE_BRANCHPOINTS_H

#include <cmath>
#include <cstddef>
#include <vector>

#include "engine/passes.h"
#include "engine/tree.h"
#include "engine/treepasses.h"
#include "models/model.h"
#include "special/core.h"

namespace engine {

// The position of point q of `points` on a branch of length t: equally
// spaced from 0, the last exactly t.
inline double branchPointAt(double t, std::size_t q, std::size_t points) {
    if (q + 1 == points) return t;
    return t * (static_cast<double>(q) / static_cast<double>(points - 1));
}

// The probabilities at `points` (at least 2) points of every edge row of
// `tree`, tips set by setTips as for treePasses().  Returns a column-major
// (nEdges points) x (1 + k) table: row r points + q holds point q of edge
// row r, its distance from the branch's top in column 0 and the k state
// probabilities after it.  Fails when the tips have probability 0 at these
// rates, for a stationary root of a chain without a unique stationary
// distribution, and when a point's probabilities underflow.
template <class Model, class SetTips>
std::vector<double> branchPointStates(TreeArrays const& tree, Model const& model,
                                      RootRule const& root, std::size_t points,
                                      SetTips&& setTips) {
    constexpr std::size_t K = Model::kStates;
    const std::size_t k = model.states();
    const std::size_t nTips = tree.nTips;
    const std::size_t nEdges = tree.nEdges;
    if (nTips < 2 || nEdges != 2 * nTips - 2) {
        morvathen::fail("the edge matrix does not fit the tips");
    }
    if (k < 2 || k > kMaxStates) morvathen::fail("the model has an unsupported number of states");
    if (points < 2) morvathen::fail("points must be 2 or more");
    const std::size_t nNodes = nTips + nEdges / 2;
    const std::size_t rootRow = nTips;
    const CheckedRows rows{tree, nNodes};
    const ModelTransitions<Model> transitions{model, tree.lengths};

    std::vector<double> insideValues(nNodes * k, 0.0);
    setTips(insideValues.data());
    const InterleavedTable<K> inside = interleaved<K>(insideValues.data(), k);
    std::vector<double> kept(nEdges * k);
    long scaleExponent = 0;
    upPass<K>(rows, nEdges, k, transitions, inside, scaleExponent, kept.data());

    // The root's weights, as the likelihood takes them.
    const double* r = &insideValues[rootRow * k];
    std::vector<double> rho(k);
    if (root.kind == RootWeighting::Conditional) {
        for (std::size_t s = 0; s < k; ++s) rho[s] = r[s];
    } else if (root.kind == RootWeighting::Stationary) {
        if (!model.stationary(rho.data(), nullptr)) {
            morvathen::fail("the chain has no unique stationary distribution (some states "
                            "cannot be reached from others); give the root weights instead");
        }
    } else {
        for (std::size_t s = 0; s < k; ++s) rho[s] = root.weights[s];
    }
    double weighted = 0.0;
    for (std::size_t s = 0; s < k; ++s) weighted += rho[s] * r[s];
    if (!(weighted > 0.0) || !std::isfinite(weighted)) {
        morvathen::fail("the tip states have probability 0 at these rates and root weights");
    }

    const std::size_t n = statesOf<K>(k);
    const std::size_t nRows = nEdges * points;
    std::vector<double> out(nRows * (1 + k), 0.0);
    std::vector<double> outsideValues(nNodes * k, 0.0);
    const InterleavedTable<K> outside[1] = {interleaved<K>(outsideValues.data(), k)};
    const double* weights[1] = {rho.data()};
    double above[kMaxStates * kMaxStates], below[kMaxStates * kMaxStates];
    auto visit = [&](std::size_t row, std::size_t c, const double* const* u, auto const&) {
        double l[kMaxStates], a[kMaxStates], b[kMaxStates];
        for (std::size_t s = 0; s < n; ++s) l[s] = inside(c, s);
        normalizeRow(l, n);
        const double t = tree.lengths[row];
        for (std::size_t q = 0; q < points; ++q) {
            const double at = branchPointAt(t, q, points);
            const auto pAbove = asBranch(modelBranch(model, at, above));
            const auto pBelow = asBranch(modelBranch(model, t - at, below));
            pAbove.outward(u[0], n, a);
            pBelow.message(l, n, b);
            double total = 0.0;
            for (std::size_t s = 0; s < n; ++s) {
                a[s] *= b[s];
                total += a[s];
            }
            if (!(total > 0.0) || !std::isfinite(total)) {
                morvathen::fail("the posterior at a point of edge row %d underflowed (extreme "
                                "rates or branch lengths)",
                                static_cast<int>(row + 1));
            }
            const std::size_t at0 = row * points + q;
            out[at0] = at;
            for (std::size_t s = 0; s < n; ++s) out[at0 + (1 + s) * nRows] = a[s] / total;
        }
    };
    downPass<K, 1>(rows, nEdges, k, transitions, inside, kept.data(), weights, rootRow, outside,
                   visit);
    return out;
}

}  // namespace engine

#endif
